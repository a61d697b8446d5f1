# The older step-list plan format and its parser.
gleanstack_module(views SOURCES views.cpp HEADERS views.h
  DEPS gleanstack_core)
