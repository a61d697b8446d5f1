gleanstack_module(identity_archive
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/identity_archive.cpp
  DEPS gleanstack_browser_base gleanstack_core
  PRIVATE_DEPS gleanstack_logging gleanstack_url PkgConfig::GLIB)
