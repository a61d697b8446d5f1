gleanstack_module(catalog_capture
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/catalog_capture.cpp
  DEPS gleanstack_core
  PRIVATE_DEPS gleanstack_logging)
