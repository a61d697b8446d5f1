gleanstack_module(operator_utils
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/operator_utils.cpp
  DEPS gleanstack_actions gleanstack_core
  PRIVATE_DEPS gleanstack_logging gleanstack_url)
