# Session libraries for the lookup tests, all built from one source.
foreach(_gs_fixture a b other_class no_entry)
  add_library(agent_library_fixture_${_gs_fixture} MODULE
    ${CMAKE_CURRENT_LIST_DIR}/agent_library_fixture.cpp)
  target_link_libraries(agent_library_fixture_${_gs_fixture} PRIVATE gleanstack_agent_session)
  gleanstack_flags(agent_library_fixture_${_gs_fixture})
endforeach()
target_compile_definitions(agent_library_fixture_a PRIVATE FIXTURE_TAG="a" FIXTURE_REFUSES_PROFILE)
target_compile_definitions(agent_library_fixture_b PRIVATE FIXTURE_TAG="b")
target_compile_definitions(agent_library_fixture_other_class PRIVATE
  FIXTURE_TAG="other" FIXTURE_CLASS_NAME="OtherSession")
target_compile_definitions(agent_library_fixture_no_entry PRIVATE FIXTURE_NO_ENTRY)

gleanstack_test(agentic_web_driver LIBS gleanstack_agentic_web_driver)
target_compile_definitions(agentic_web_driver_test PRIVATE
  AGENT_FIXTURE_A="$<TARGET_FILE:agent_library_fixture_a>"
  AGENT_FIXTURE_B="$<TARGET_FILE:agent_library_fixture_b>"
  AGENT_FIXTURE_OTHER_CLASS="$<TARGET_FILE:agent_library_fixture_other_class>"
  AGENT_FIXTURE_NO_ENTRY="$<TARGET_FILE:agent_library_fixture_no_entry>")
add_dependencies(agentic_web_driver_test agent_library_fixture_a agent_library_fixture_b
  agent_library_fixture_other_class agent_library_fixture_no_entry)

# On real Chromium through the package's own session library.
gleanstack_test(agentic_web_driver_browser
  LIBS gleanstack_agentic_web_driver gleanstack_agent_browser LABELS browser)
gleanstack_test(agent_session_shim LIBS gleanstack_agent_session_shim gleanstack_agentic_web_driver)
