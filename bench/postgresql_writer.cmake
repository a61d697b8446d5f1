# Needs the test support library for its throwaway PostgreSQL server.
if(TARGET gleanstack_test_support)
  gleanstack_require(PostgreSQL)
  gleanstack_bench(postgresql_writer
    LIBS gleanstack_postgresql gleanstack_storage_settings gleanstack_logging
      gleanstack_test_support spdlog::spdlog)
  target_compile_definitions(bench_postgresql_writer PRIVATE
    GLEANSTACK_BENCH_DIR="${CMAKE_CURRENT_LIST_DIR}")
  # One command builds and runs it.
  add_custom_target(run_bench_postgresql_writer
    COMMAND bench_postgresql_writer
    DEPENDS bench_postgresql_writer
    USES_TERMINAL)
endif()
