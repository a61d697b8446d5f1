gleanstack_bench(scripted_web_driver
  LIBS gleanstack_scripted_web_driver gleanstack_playwright_client gleanstack_core)
target_compile_definitions(bench_scripted_web_driver PRIVATE
  GLEANSTACK_BENCH_DIR="${CMAKE_CURRENT_LIST_DIR}"
  GLEANSTACK_PLAYWRIGHT_CORE_DIR="${PROJECT_SOURCE_DIR}/node_modules/playwright-core")
