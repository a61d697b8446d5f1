# The driver and fetcher interfaces (header-only).
add_library(gleanstack_browser_base INTERFACE)
add_library(gleanstack::browser_base ALIAS gleanstack_browser_base)
target_include_directories(gleanstack_browser_base INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_link_libraries(gleanstack_browser_base INTERFACE gleanstack_types)
install(TARGETS gleanstack_browser_base EXPORT gleanstackTargets)
