# What the agentic driver needs of an agent browser session library (header-only contract).
gleanstack_interface(agent_session HEADERS agent_session.h DEPS gleanstack_types gleanstack_core)
