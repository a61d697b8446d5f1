gleanstack_require(OpenSSL)
gleanstack_module(affiliate_signature
  SOURCES affiliate_signature.cpp
  HEADERS affiliate_signature.h
  DEPS gleanstack_core
  PRIVATE_DEPS OpenSSL::Crypto)
