gleanstack_module(builtin SOURCES builtin.cpp HEADERS builtin.h DEPS gleanstack_actions
                      gleanstack_core PRIVATE_DEPS gleanstack_url)
