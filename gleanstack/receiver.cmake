gleanstack_module(receiver SOURCES ${CMAKE_CURRENT_LIST_DIR} /
                  receiver.cpp DEPS gleanstack_types PRIVATE_DEPS Threads::Threads)
