gleanstack_module(visit SOURCES visit.cpp click_each.cpp HEADERS visit.h DEPS gleanstack_actions
                      gleanstack_core PRIVATE_DEPS gleanstack_operator_utils gleanstack_logging
                          gleanstack_url gleanstack_script_library)
