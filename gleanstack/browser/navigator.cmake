gleanstack_module(navigator
  SOURCES navigator.cpp HEADERS navigator.h
  DEPS gleanstack_browser_base
  PRIVATE_DEPS gleanstack_core)
