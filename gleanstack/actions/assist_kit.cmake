# The agent tools: scratchpad store and lookup, page fetch.
gleanstack_module(assist_kit SOURCES assist_kit.cpp HEADERS assist_kit.h
  DEPS gleanstack_actions gleanstack_core)
