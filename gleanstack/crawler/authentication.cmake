gleanstack_module(authentication
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/authentication.cpp
  DEPS gleanstack_identity_archive gleanstack_browser_base gleanstack_types gleanstack_core
  PRIVATE_DEPS gleanstack_logging Threads::Threads)
