# Header-only records; the target carries their dependencies.
add_library(gleanstack_types INTERFACE)
add_library(gleanstack::types ALIAS gleanstack_types)
target_include_directories(gleanstack_types INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_link_libraries(gleanstack_types INTERFACE gleanstack_core)
install(TARGETS gleanstack_types EXPORT gleanstackTargets)
