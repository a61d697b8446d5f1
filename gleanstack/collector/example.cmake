gleanstack_module(example
  SOURCES example.cpp
  HEADERS example.h
  PRIVATE_DEPS gleanstack_collector gleanstack_jd gleanstack_taobao gleanstack_inhouse_query
               gleanstack_bing gleanstack_core)

# The usage-example program over the library.
add_executable(gleanstack-search-examples ${CMAKE_CURRENT_LIST_DIR}/example_main.cpp)
target_link_libraries(gleanstack-search-examples PRIVATE gleanstack_example)
gleanstack_flags(gleanstack-search-examples)
install(TARGETS gleanstack-search-examples RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
