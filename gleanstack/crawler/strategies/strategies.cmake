# The strategies package, loaded by the crawl service at run time (dlopen).
gleanstack_module(strategies
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/strategies.cpp
  DEPS gleanstack_crawler
  PRIVATE_DEPS gleanstack_scheme_runner)
