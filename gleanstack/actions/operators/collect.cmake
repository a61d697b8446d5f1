gleanstack_module(collect
  SOURCES collect.cpp
  HEADERS collect.h
  DEPS gleanstack_actions gleanstack_core
  PRIVATE_DEPS gleanstack_operator_utils)
