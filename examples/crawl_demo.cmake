# The demo host program: one crawl of the bundled sample shop (or a given address).
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
add_executable(gleanstack_crawl_demo ${CMAKE_CURRENT_LIST_DIR}/crawl_demo.cpp)
set_target_properties(gleanstack_crawl_demo PROPERTIES OUTPUT_NAME gleanstack-crawl-demo)
target_link_libraries(gleanstack_crawl_demo PRIVATE
  gleanstack_crawler gleanstack_document_opener gleanstack_devtools_driver
  gleanstack_devtools_starter gleanstack_shallow_cards gleanstack_pagination
  gleanstack_settle_watch gleanstack_expand gleanstack_collect gleanstack_extraction
  gleanstack_builtin gleanstack_visit gleanstack_diagnostics gleanstack_parsing
  gleanstack_actions gleanstack_recipe_store gleanstack_orchestrator gleanstack_model_settings
  gleanstack_receiver gleanstack_logging gleanstack_core PkgConfig::HTTPLIB spdlog::spdlog
  Threads::Threads)
target_compile_definitions(gleanstack_crawl_demo PRIVATE
  GLEANSTACK_SAMPLE_SHOP_DIR="${CMAKE_CURRENT_LIST_DIR}/sample_shop")
gleanstack_flags(gleanstack_crawl_demo)
# The crawl service loads the strategies package at run time.
add_dependencies(gleanstack_crawl_demo gleanstack_strategies)
install(TARGETS gleanstack_crawl_demo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/sample_shop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/gleanstack)
