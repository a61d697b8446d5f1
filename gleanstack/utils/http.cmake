gleanstack_module(http SOURCES http.cpp HEADERS http.h
  DEPS gleanstack_core
  PRIVATE_DEPS gleanstack_url CURL::libcurl)
