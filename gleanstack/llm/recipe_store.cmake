gleanstack_module(recipe_store SOURCES recipe_store.cpp HEADERS recipe_store.h
  DEPS gleanstack_plan_config
  PRIVATE_DEPS gleanstack_core gleanstack_url gleanstack_logging)
