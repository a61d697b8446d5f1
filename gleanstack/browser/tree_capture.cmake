gleanstack_module(tree_capture
  SOURCES tree_capture.cpp HEADERS tree_capture.h
  DEPS gleanstack_types gleanstack_core)
