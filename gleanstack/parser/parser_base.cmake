gleanstack_module(parser_base
  SOURCES base.cpp schema.cpp
  HEADERS base.h schema.h
  DEPS gleanstack_core)
