# cmake -DCARGO=... -DRUSTC=... -DDIR=<build folder> [-DJOBS=n] -P cargo_build.cmake
# Builds the crate whose manifest is <DIR>/Cargo.toml, offline, with the cargo home in <DIR>.
if(NOT JOBS)
  if(DEFINED ENV{CMAKE_BUILD_PARALLEL_LEVEL} AND NOT "$ENV{CMAKE_BUILD_PARALLEL_LEVEL}" STREQUAL "")
    set(JOBS $ENV{CMAKE_BUILD_PARALLEL_LEVEL})
  else()
    cmake_host_system_information(RESULT JOBS QUERY NUMBER_OF_LOGICAL_CORES)
  endif()
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env --unset=RUSTUP_TOOLCHAIN --unset=RUSTFLAGS
    --unset=CARGO_BUILD_TARGET --unset=CARGO_TARGET_DIR CARGO_HOME=${DIR}/cargo-home RUSTC=${RUSTC}
    ${CARGO} build --release --offline --quiet -j ${JOBS}
    --manifest-path ${DIR}/Cargo.toml --target-dir ${DIR}/target
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cargo build of the HTML tree builder failed (${result})")
endif()
