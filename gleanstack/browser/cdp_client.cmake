gleanstack_require(OpenSSL)
gleanstack_module(cdp_client SOURCES cdp_client.cpp cdp_socket.cpp cdp_socket.h HEADERS cdp_client.h
  DEPS gleanstack_core
  PRIVATE_DEPS gleanstack_http gleanstack_json_reader gleanstack_url OpenSSL::Crypto
    Threads::Threads)
