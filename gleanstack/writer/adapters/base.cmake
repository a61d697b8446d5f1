# The writer and cache interfaces (header-only).
gleanstack_interface(adapters_base HEADERS base.h DEPS gleanstack_core)
