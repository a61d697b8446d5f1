# How the drivers read scroll targets and cookie input (used by the drivers' sources only).
gleanstack_module(driver_input SOURCES driver_input.cpp driver_input.h DEPS gleanstack_core)
