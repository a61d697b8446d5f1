gleanstack_module(record_refiner
  SOURCES record_detection.cpp record_refiner.cpp
  HEADERS record_detection.h record_refiner.h
  DEPS gleanstack_core gleanstack_parser_base gleanstack_chat_base
  PRIVATE_DEPS gleanstack_field_mapper gleanstack_model_backend gleanstack_model_settings
    gleanstack_logging)
