gleanstack_module(parsing
  SOURCES parsing.cpp
  HEADERS parsing.h
  DEPS gleanstack_actions gleanstack_core
  PRIVATE_DEPS gleanstack_markup_reader gleanstack_rule_drafter gleanstack_parser_base)
