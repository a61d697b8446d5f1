gleanstack_bench(markup_reader LIBS gleanstack_markup_reader gleanstack_core)
target_compile_definitions(bench_markup_reader PRIVATE
  GLEANSTACK_BENCH_DIR="${CMAKE_CURRENT_LIST_DIR}")
