gleanstack_module(prose_model SOURCES prose_model.cpp HEADERS prose_model.h DEPS
                      gleanstack_chat_base PRIVATE_DEPS gleanstack_core)
