gleanstack_module(navigator
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/navigator.cpp
  DEPS gleanstack_browser_base
  PRIVATE_DEPS gleanstack_core)
