# The model settings record (header-only).
gleanstack_interface(model_settings HEADERS model_settings.h)
