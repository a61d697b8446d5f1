gleanstack_module(devtools_starter
  SOURCES devtools_starter.cpp devtools_starter_cli.cpp process_table.h
  HEADERS devtools_starter.h
  PRIVATE_DEPS gleanstack_core Threads::Threads)

# The command line over the library.
add_executable(gleanstack-start-chrome ${CMAKE_CURRENT_LIST_DIR}/devtools_starter_main.cpp)
target_link_libraries(gleanstack-start-chrome PRIVATE gleanstack_devtools_starter gleanstack_core)
gleanstack_flags(gleanstack-start-chrome)
install(TARGETS gleanstack-start-chrome RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
