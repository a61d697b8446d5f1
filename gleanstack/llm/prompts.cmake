# Host-side prompt renderers of the one-call planner.
gleanstack_module(prompts SOURCES prompts.cpp HEADERS prompts.h
  DEPS gleanstack_actions gleanstack_core)
