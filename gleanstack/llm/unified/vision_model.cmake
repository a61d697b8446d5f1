gleanstack_module(vision_model SOURCES vision_model.cpp HEADERS vision_model.h DEPS
                      gleanstack_chat_base PRIVATE_DEPS gleanstack_image gleanstack_core
                          gleanstack_logging)
