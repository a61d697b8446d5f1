gleanstack_module(logging
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/manager.cpp
  DEPS gleanstack_core
  PRIVATE_DEPS spdlog::spdlog)
