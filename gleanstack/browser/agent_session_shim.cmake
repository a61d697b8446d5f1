# A stand-alone agent browser session that drives no browser.
gleanstack_module(agent_session_shim SOURCES agent_session_shim.cpp HEADERS agent_session_shim.h
  DEPS gleanstack_agent_session gleanstack_types gleanstack_core)
