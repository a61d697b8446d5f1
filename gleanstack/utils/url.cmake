gleanstack_module(url SOURCES url.cpp HEADERS url.h
  DEPS gleanstack_core
  PRIVATE_DEPS PkgConfig::PSL)
