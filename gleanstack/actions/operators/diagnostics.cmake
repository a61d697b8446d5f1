gleanstack_module(diagnostics SOURCES diagnostics.cpp HEADERS diagnostics.h DEPS gleanstack_actions
                      gleanstack_core PRIVATE_DEPS gleanstack_operator_utils gleanstack_logging)
