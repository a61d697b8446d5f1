gleanstack_module(url
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/url.cpp
  DEPS gleanstack_core
  PRIVATE_DEPS PkgConfig::PSL)
