gleanstack_module(taobao
  SOURCES taobao.cpp
  HEADERS taobao.h
  DEPS gleanstack_collector
  PRIVATE_DEPS gleanstack_affiliate_signature gleanstack_logging gleanstack_core)
