# A host project outside the tree, built against a staged install of the package.
gleanstack_test(package_consumer LABELS "browser;package" TIMEOUT 1200)
target_compile_definitions(package_consumer_test PRIVATE
  GLEANSTACK_CMAKE_COMMAND="${CMAKE_COMMAND}"
  GLEANSTACK_SAMPLE_SHOP_DIR="${PROJECT_SOURCE_DIR}/examples/sample_shop")
# Everything the install copies must be built first.
add_dependencies(package_consumer_test gleanstack_gleanstack gleanstack_strategies
  gleanstack-start-chrome gleanstack_crawl_demo)
