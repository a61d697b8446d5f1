gleanstack_module(shallow_cards
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/shallow_cards.cpp
    ${CMAKE_CURRENT_LIST_DIR}/shallow_cards_program.cpp
  DEPS gleanstack_actions gleanstack_core
  PRIVATE_DEPS gleanstack_operator_utils gleanstack_logging)
