# The package's agent browser session library over the Playwright driver: loaded by the
# agentic driver at run time (dlopen), never linked by it.
gleanstack_module(agent_browser PLUGIN SOURCES agent_browser.cpp HEADERS agent_browser.h
  DEPS gleanstack_agent_session gleanstack_playwright_client gleanstack_types gleanstack_core
  PRIVATE_DEPS gleanstack_logging gleanstack_url)
