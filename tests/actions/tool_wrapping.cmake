gleanstack_test(tool_wrapping
  LIBS gleanstack_tool_wrapping gleanstack_actions gleanstack_agentic_web_driver
    gleanstack_agent_session_shim gleanstack_playwright_client
  LABELS browser)
# The package's session library is loaded at run time, so it must be built first.
add_dependencies(tool_wrapping_test gleanstack_agent_browser)
