gleanstack_module(plan_config SOURCES plan_config.cpp HEADERS plan_config.h
  DEPS gleanstack_core
  PRIVATE_DEPS gleanstack_logging)
