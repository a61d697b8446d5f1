gleanstack_module(operator_utils SOURCES operator_utils.cpp HEADERS operator_utils.h
  DEPS gleanstack_actions gleanstack_core
  PRIVATE_DEPS gleanstack_logging gleanstack_url)
