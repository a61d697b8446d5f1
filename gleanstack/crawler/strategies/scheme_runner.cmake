gleanstack_module(scheme_runner
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/scheme_runner.cpp
  DEPS gleanstack_crawler)
