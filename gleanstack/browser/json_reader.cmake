# The drivers' fast JSON reader (used by the protocol clients' sources only).
gleanstack_module(json_reader SOURCES json_reader.cpp json_reader.h DEPS gleanstack_core)
