gleanstack_module(cookies SOURCES ${CMAKE_CURRENT_LIST_DIR} /
                  cookies.cpp DEPS gleanstack_types gleanstack_core)
