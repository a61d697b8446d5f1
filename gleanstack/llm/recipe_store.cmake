gleanstack_module(recipe_store
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/recipe_store.cpp
  DEPS gleanstack_plan_config
  PRIVATE_DEPS gleanstack_core gleanstack_url gleanstack_logging PkgConfig::GLIB)
