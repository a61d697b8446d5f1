gleanstack_test(orchestrator_browser
  LIBS gleanstack_orchestrator gleanstack_crawler gleanstack_document_opener
       gleanstack_devtools_driver gleanstack_shallow_cards gleanstack_pagination
       gleanstack_settle_watch gleanstack_actions gleanstack_recipe_store gleanstack_receiver
  LABELS browser)
target_compile_definitions(orchestrator_browser_test PRIVATE
  GLEANSTACK_SAMPLE_SHOP_DIR="${PROJECT_SOURCE_DIR}/examples/sample_shop")
# The crawl service loads the strategies package ("scheme_runner") at run time.
add_dependencies(orchestrator_browser_test gleanstack_strategies)
