gleanstack_module(extraction
  SOURCES extraction.cpp
  HEADERS extraction.h
  DEPS gleanstack_actions gleanstack_core
  PRIVATE_DEPS gleanstack_operator_utils gleanstack_script_library)
