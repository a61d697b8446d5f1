gleanstack_module(tree_capture
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tree_capture.cpp
  DEPS gleanstack_types gleanstack_core)
