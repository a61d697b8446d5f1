gleanstack_module(plan_config
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/plan_config.cpp
  DEPS gleanstack_core
  PRIVATE_DEPS gleanstack_logging)
