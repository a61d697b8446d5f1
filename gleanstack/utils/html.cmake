gleanstack_module(html SOURCES html.cpp HEADERS html.h PRIVATE_DEPS gleanstack_core)
