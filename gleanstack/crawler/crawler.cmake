gleanstack_module(crawler
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/crawler.cpp
    ${CMAKE_CURRENT_LIST_DIR}/crawler_cod_detail.cpp
    ${CMAKE_CURRENT_LIST_DIR}/crawler_rounds.cpp
  DEPS gleanstack_core gleanstack_types gleanstack_browser_base gleanstack_actions
    gleanstack_plan_config gleanstack_recipe_store
  PRIVATE_DEPS gleanstack_catalog_capture gleanstack_logging ${CMAKE_DL_LIBS})
