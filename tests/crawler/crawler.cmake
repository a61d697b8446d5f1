# Small strategies packages that the discovery tests load instead of the real one.
foreach(kind MIXED EMPTY NONE)
  string(TOLOWER ${kind} lower)
  set(fixture test_strategies_${lower})
  add_library(${fixture} SHARED ${CMAKE_CURRENT_LIST_DIR}/strategy_package_fixture.cpp)
  target_compile_definitions(${fixture} PRIVATE FIXTURE_${kind})
  target_link_libraries(${fixture} PRIVATE gleanstack_crawler)
  set_target_properties(${fixture} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  gleanstack_flags(${fixture})
endforeach()

gleanstack_test(crawler_service LIBS gleanstack_crawler gleanstack_receiver)
target_compile_definitions(crawler_service_test PRIVATE
  STRATEGIES_FIXTURE_MIXED="$<TARGET_FILE:test_strategies_mixed>"
  STRATEGIES_FIXTURE_EMPTY="$<TARGET_FILE:test_strategies_empty>"
  STRATEGIES_FIXTURE_NONE="$<TARGET_FILE:test_strategies_none>")
# The real package is loaded at run time, not linked.
add_dependencies(crawler_service_test gleanstack_strategies
  test_strategies_mixed test_strategies_empty test_strategies_none)

gleanstack_test(cod_detail LIBS gleanstack_crawler gleanstack_receiver)
gleanstack_test(crawl_rounds LIBS gleanstack_crawler)
gleanstack_test(receiver LIBS gleanstack_receiver)
