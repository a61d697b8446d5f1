gleanstack_module(crawler
  SOURCES crawler.cpp crawler_cod_detail.cpp crawler_rounds.cpp
    crawler_plan_check.cpp
  HEADERS crawler.h
  DEPS gleanstack_crawl_contracts gleanstack_core gleanstack_types gleanstack_browser_base
    gleanstack_actions gleanstack_plan_config gleanstack_recipe_store
  PRIVATE_DEPS gleanstack_logging gleanstack_url ${CMAKE_DL_LIBS})
