# The HTML tree builder's cargo step, run as the build runs it, under a user's cargo settings.
gleanstack_test(cargo_step)
target_compile_definitions(cargo_step_test PRIVATE
  GLEANSTACK_CMAKE_COMMAND="${CMAKE_COMMAND}"
  GLEANSTACK_CARGO="${GLEANSTACK_CARGO}"
  GLEANSTACK_RUSTC="${GLEANSTACK_RUSTC}"
  GLEANSTACK_CARGO_STEP="${PROJECT_SOURCE_DIR}/gleanstack/parser/flat_sink/cargo_build.cmake"
  GLEANSTACK_SINK_DIR="${CMAKE_BINARY_DIR}/flat_sink"
  GLEANSTACK_CRATE_REGISTRY="${GLEANSTACK_CRATE_REGISTRY}")
