gleanstack_module(storage_settings SOURCES storage_settings.cpp HEADERS
                      storage_settings.h PRIVATE_DEPS gleanstack_core gleanstack_url)
