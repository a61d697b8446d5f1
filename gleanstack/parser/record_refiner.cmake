gleanstack_module(record_refiner
  SOURCES record_detection.cpp
  HEADERS record_detection.h
  DEPS gleanstack_core
  PRIVATE_DEPS gleanstack_logging)
