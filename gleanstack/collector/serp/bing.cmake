gleanstack_module(bing
  SOURCES bing.cpp
  HEADERS bing.h
  DEPS gleanstack_collector
  PRIVATE_DEPS gleanstack_logging gleanstack_core)
