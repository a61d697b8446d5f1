gleanstack_module(shallow_cards
  SOURCES shallow_cards.cpp shallow_cards_program.cpp
  HEADERS shallow_cards.h shallow_cards_program.h
  DEPS gleanstack_actions gleanstack_core
  PRIVATE_DEPS gleanstack_operator_utils gleanstack_logging)
