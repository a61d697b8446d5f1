gleanstack_module(inhouse_query
  SOURCES inhouse_query.cpp
  HEADERS inhouse_query.h
  DEPS gleanstack_collector
  PRIVATE_DEPS gleanstack_logging gleanstack_core)
