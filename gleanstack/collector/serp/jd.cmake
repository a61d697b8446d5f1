gleanstack_module(jd
  SOURCES jd.cpp
  HEADERS jd.h
  DEPS gleanstack_collector
  PRIVATE_DEPS gleanstack_affiliate_signature gleanstack_logging gleanstack_core)
