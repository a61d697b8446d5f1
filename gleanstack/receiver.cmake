gleanstack_module(receiver SOURCES receiver.cpp HEADERS receiver.h
  DEPS gleanstack_types PRIVATE_DEPS Threads::Threads)
