gleanstack_module(cdp_client
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cdp_client.cpp
  DEPS gleanstack_core
  PRIVATE_DEPS gleanstack_http gleanstack_url Boost::boost Threads::Threads)
