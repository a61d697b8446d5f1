# Header-only records; the target carries their dependencies.
gleanstack_interface(types HEADERS types.h DEPS gleanstack_core)
