# The strategies package, loaded by the crawl service at run time (dlopen), never linked.
gleanstack_module(strategies PLUGIN SOURCES strategies.cpp HEADERS strategies.h
  DEPS gleanstack_crawl_contracts
  PRIVATE_DEPS gleanstack_scheme_runner gleanstack_catalog_capture)
