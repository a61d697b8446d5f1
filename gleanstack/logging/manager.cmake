gleanstack_module(logging SOURCES manager.cpp HEADERS manager.h
  DEPS gleanstack_core
  PRIVATE_DEPS spdlog::spdlog)
