gleanstack_module(file
  SOURCES file.cpp file_http.cpp file_browser.cpp file_storage.cpp download_session.cpp
    mime_types.cpp download_session.h file_internal.h mime_types.h
  HEADERS file.h
  DEPS gleanstack_browser_base gleanstack_core
  PRIVATE_DEPS gleanstack_cdp_client gleanstack_http gleanstack_logging gleanstack_url
    CURL::libcurl Threads::Threads)
