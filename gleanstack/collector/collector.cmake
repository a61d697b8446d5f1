gleanstack_module(collector
  SOURCES base.cpp google.cpp
  HEADERS config.h base.h google.h
  DEPS gleanstack_core gleanstack_http
  PRIVATE_DEPS gleanstack_url gleanstack_logging)
