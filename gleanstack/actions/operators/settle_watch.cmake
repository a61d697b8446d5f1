gleanstack_module(settle_watch
  SOURCES settle_watch.cpp
  HEADERS settle_watch.h
  DEPS gleanstack_actions gleanstack_core
  PRIVATE_DEPS gleanstack_operator_utils gleanstack_logging)
