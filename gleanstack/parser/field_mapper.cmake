gleanstack_module(field_mapper
  SOURCES field_mapper.cpp
  HEADERS field_mapper.h
  DEPS gleanstack_core
  PRIVATE_DEPS gleanstack_logging)
