# The HTML tree builder: html5ever from Debian's crate packages (/usr/share/cargo/registry),
# built offline by Debian's cargo and rustc into the static library gleanstack_flat_sink, which
# the parser's shared library takes in with its symbols hidden. Debian's toolchain is named
# explicitly: a newer rustc rejects tendril 0.4.0.
find_program(GLEANSTACK_CARGO cargo PATHS /usr/bin NO_DEFAULT_PATH)
find_program(GLEANSTACK_RUSTC rustc PATHS /usr/bin NO_DEFAULT_PATH)
set(GLEANSTACK_CRATE_REGISTRY /usr/share/cargo/registry CACHE PATH
  "Folder of the crate sources that cargo builds from")
if(NOT GLEANSTACK_CARGO OR NOT GLEANSTACK_RUSTC
   OR NOT EXISTS ${GLEANSTACK_CRATE_REGISTRY}/html5ever-0.26.0)
  message(FATAL_ERROR "gleanstack: the HTML tree builder needs Debian's cargo and rustc "
    "(/usr/bin) and librust-html5ever-dev; scripts/install-deps installs them")
endif()
set(GLEANSTACK_CARGO_JOBS "" CACHE STRING
  "Jobs of the cargo build (empty: CMAKE_BUILD_PARALLEL_LEVEL at build time, else one per processor)")

set(_gs_sink_src ${CMAKE_CURRENT_LIST_DIR}/flat_sink)
set(_gs_sink_dir ${CMAKE_BINARY_DIR}/flat_sink)
# cargo writes Cargo.lock beside the manifest: the manifest it reads is a copy in the build
# folder whose library path names the source.
file(READ ${_gs_sink_src}/Cargo.toml _gs_manifest)
string(REPLACE "path = \"lib.rs\"" "path = \"${_gs_sink_src}/lib.rs\"" _gs_manifest
  "${_gs_manifest}")
file(CONFIGURE OUTPUT ${_gs_sink_dir}/Cargo.toml CONTENT "${_gs_manifest}" @ONLY)
# The cargo step's settings, which it passes on cargo's command line above everything of the
# user's: the crates from Debian's folder, offline, and the release profile with every key that
# changes the library (the manifest's values; panics unwind, so that a panic in the tree builder
# is an error that names the page).
file(CONFIGURE OUTPUT ${_gs_sink_dir}/cargo-config.toml CONTENT "\
[source.crates-io]
replace-with = \"debian\"
[source.debian]
directory = \"${GLEANSTACK_CRATE_REGISTRY}\"
[net]
offline = true
[future-incompat-report]
frequency = \"never\"
[profile.release]
opt-level = 3
debug = false
debug-assertions = false
overflow-checks = false
lto = true
panic = \"unwind\"
incremental = false
codegen-units = 1
strip = false
" @ONLY)
# Earlier builds kept these settings in the cargo home, which is empty now.
file(REMOVE ${_gs_sink_dir}/cargo-home/config.toml)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_gs_sink_src}/Cargo.toml)

set(_gs_sink_lib ${_gs_sink_dir}/target/release/libgleanstack_flat_sink.a)
add_custom_command(OUTPUT ${_gs_sink_lib}
  COMMAND ${CMAKE_COMMAND} -DCARGO=${GLEANSTACK_CARGO} -DRUSTC=${GLEANSTACK_RUSTC}
    -DDIR=${_gs_sink_dir} -DJOBS=${GLEANSTACK_CARGO_JOBS} -P ${_gs_sink_src}/cargo_build.cmake
  DEPENDS ${_gs_sink_src}/lib.rs ${_gs_sink_dir}/Cargo.toml ${_gs_sink_dir}/cargo-config.toml
    ${_gs_sink_src}/cargo_build.cmake
  COMMENT "Building the HTML tree builder (html5ever, cargo)"
  VERBATIM)
add_custom_target(gleanstack_flat_sink_build DEPENDS ${_gs_sink_lib})
add_library(gleanstack_flat_sink STATIC IMPORTED GLOBAL)
set_target_properties(gleanstack_flat_sink PROPERTIES IMPORTED_LOCATION ${_gs_sink_lib})
add_dependencies(gleanstack_flat_sink gleanstack_flat_sink_build)
target_link_libraries(gleanstack_flat_sink INTERFACE Threads::Threads ${CMAKE_DL_LIBS} m)
