#Host - side model backend : build_backend and the model settings record.
gleanstack_module(model_backend SOURCES model_backend.cpp HEADERS model_backend.h DEPS
                      gleanstack_chat_base gleanstack_model_settings PRIVATE_DEPS
                          gleanstack_prose_model gleanstack_core)
