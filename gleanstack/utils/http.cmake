gleanstack_module(http
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/http.cpp
  DEPS gleanstack_core
  PRIVATE_DEPS CURL::libcurl)
