gleanstack_module(expand
  SOURCES expand.cpp
  HEADERS expand.h
  DEPS gleanstack_actions gleanstack_core
  PRIVATE_DEPS gleanstack_settle_watch gleanstack_operator_utils gleanstack_logging
               gleanstack_script_library gleanstack_page_height)
