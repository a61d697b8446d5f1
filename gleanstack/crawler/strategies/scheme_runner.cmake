gleanstack_module(scheme_runner SOURCES scheme_runner.cpp HEADERS scheme_runner.h
  DEPS gleanstack_crawl_contracts
  PRIVATE_DEPS gleanstack_core gleanstack_browser_base)
