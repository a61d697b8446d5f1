gleanstack_require(PostgreSQL)
gleanstack_test(postgresql_writer
  LIBS gleanstack_postgresql gleanstack_storage_settings gleanstack_logging gleanstack_log_relay
    PostgreSQL::PostgreSQL
  LABELS postgres)
gleanstack_test(postgresql_cache
  LIBS gleanstack_postgresql gleanstack_storage_settings gleanstack_logging PostgreSQL::PostgreSQL
  LABELS postgres)

# An adapter built from a temporary settings record would keep a reference to a record that is
# gone, so that must not compile. The lawful form is built with everything else; each adapter's
# temporary form is built only by its test, which passes when the compiler refuses the deleted
# constructor. The tests share the build tree, so they run one at a time.
add_library(postgresql_settings_lifetime OBJECT
  ${CMAKE_CURRENT_LIST_DIR}/postgresql_settings_lifetime.cpp)
target_link_libraries(postgresql_settings_lifetime PRIVATE gleanstack_postgresql
  gleanstack_storage_settings)
gleanstack_flags(postgresql_settings_lifetime)
foreach(_gs_adapter PostgreSQLAdapter PostgreSQLCacheAdapter)
  set(_gs_target postgresql_settings_temporary_${_gs_adapter})
  add_library(${_gs_target} OBJECT EXCLUDE_FROM_ALL
    ${CMAKE_CURRENT_LIST_DIR}/postgresql_settings_lifetime.cpp)
  target_link_libraries(${_gs_target} PRIVATE gleanstack_postgresql gleanstack_storage_settings)
  target_compile_definitions(${_gs_target} PRIVATE GLEANSTACK_FROM_TEMPORARY=${_gs_adapter})
  gleanstack_flags(${_gs_target})
  add_test(NAME postgresql_refuses_temporary_settings_${_gs_adapter}
    COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target ${_gs_target})
  # GCC's words, then Clang's (its note quotes the deleted declaration).
  set(_gs_refusals
    "use of deleted function [^ ]*${_gs_adapter}::${_gs_adapter}\\(const gleanstack::config::PostgreSQLConfig&&\\)"
    "call to deleted constructor of 'gleanstack::writer::${_gs_adapter}'.*note: '${_gs_adapter}' has been explicitly marked deleted here\n *${_gs_adapter}\\(const config::PostgreSQLConfig&& config\\) = delete;")
  set_tests_properties(postgresql_refuses_temporary_settings_${_gs_adapter} PROPERTIES
    PASS_REGULAR_EXPRESSION "${_gs_refusals}"
    LABELS unit RESOURCE_LOCK gleanstack_build_tree TIMEOUT 300)
endforeach()
