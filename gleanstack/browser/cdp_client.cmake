gleanstack_module(cdp_client SOURCES cdp_client.cpp HEADERS cdp_client.h
  DEPS gleanstack_core
  PRIVATE_DEPS gleanstack_http gleanstack_url Boost::boost Threads::Threads)
