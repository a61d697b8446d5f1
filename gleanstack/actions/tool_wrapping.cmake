#Operations made from the tools of an agent browser session library.
gleanstack_module(tool_wrapping SOURCES tool_wrapping.cpp HEADERS tool_wrapping.h DEPS
                      gleanstack_actions gleanstack_agent_session gleanstack_core)
