gleanstack_module(cookies SOURCES cookies.cpp HEADERS cookies.h DEPS gleanstack_types gleanstack_core)
