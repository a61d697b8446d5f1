gleanstack_test(crawl_end_to_end
  LIBS gleanstack_crawler gleanstack_document_opener gleanstack_devtools_driver
       gleanstack_shallow_cards gleanstack_pagination gleanstack_settle_watch gleanstack_expand
       gleanstack_actions gleanstack_recipe_store gleanstack_receiver
  LABELS browser)
target_compile_definitions(crawl_end_to_end_test PRIVATE
  GLEANSTACK_SAMPLE_SHOP_DIR="${PROJECT_SOURCE_DIR}/examples/sample_shop"
  GLEANSTACK_DEMO_PROGRAM="$<TARGET_FILE:gleanstack_crawl_demo>")
add_dependencies(crawl_end_to_end_test gleanstack_crawl_demo gleanstack_strategies)
