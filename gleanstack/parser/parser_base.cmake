gleanstack_module(parser_base
  SOURCES schema.cpp
  HEADERS base.h schema.h
  DEPS gleanstack_core)
