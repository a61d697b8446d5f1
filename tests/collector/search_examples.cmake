# Runs one usage example by name, for the example tests.
add_executable(search_example_runner ${CMAKE_CURRENT_LIST_DIR}/search_example_runner.cpp)
target_link_libraries(search_example_runner PRIVATE gleanstack_example)
gleanstack_flags(search_example_runner)
gleanstack_test_flags(search_example_runner)

gleanstack_test(search_examples LIBS gleanstack_search_stand_ins)
target_compile_definitions(search_examples_test PRIVATE
  GLEANSTACK_SEARCH_EXAMPLES="$<TARGET_FILE:gleanstack-search-examples>"
  GLEANSTACK_SEARCH_EXAMPLE_RUNNER="$<TARGET_FILE:search_example_runner>")
add_dependencies(search_examples_test gleanstack-search-examples search_example_runner)
