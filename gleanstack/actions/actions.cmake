gleanstack_module(actions
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/base.cpp
    ${CMAKE_CURRENT_LIST_DIR}/registry.cpp
    ${CMAKE_CURRENT_LIST_DIR}/executor.cpp
  DEPS gleanstack_core gleanstack_browser_base
  PRIVATE_DEPS gleanstack_script_library gleanstack_logging)
