gleanstack_module(rule_drafter
  SOURCES rule_drafter.cpp
  HEADERS rule_drafter.h
  DEPS gleanstack_core gleanstack_model_settings gleanstack_chat_base
  PRIVATE_DEPS gleanstack_model_backend)
