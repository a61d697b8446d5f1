gleanstack_module(duckduckgo
  SOURCES duckduckgo.cpp
  HEADERS duckduckgo.h
  DEPS gleanstack_collector
  PRIVATE_DEPS gleanstack_logging gleanstack_core)
