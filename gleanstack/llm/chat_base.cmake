#Host - side chat - client base : service configuration, chat interface, chat - completion client.
gleanstack_module(chat_base SOURCES chat_base.cpp HEADERS chat_base.h DEPS gleanstack_core
                      PRIVATE_DEPS gleanstack_http gleanstack_logging)
