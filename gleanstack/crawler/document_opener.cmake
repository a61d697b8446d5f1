gleanstack_module(document_opener
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/document_opener.cpp
  DEPS gleanstack_browser_base gleanstack_cookies gleanstack_types gleanstack_core
  PRIVATE_DEPS gleanstack_devtools_driver gleanstack_logging)
