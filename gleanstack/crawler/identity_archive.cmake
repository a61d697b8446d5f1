gleanstack_module(identity_archive SOURCES identity_archive.cpp HEADERS identity_archive.h
  DEPS gleanstack_browser_base gleanstack_core
  PRIVATE_DEPS gleanstack_logging gleanstack_url)
