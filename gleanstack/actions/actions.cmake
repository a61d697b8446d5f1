gleanstack_module(actions
  SOURCES base.cpp registry.cpp executor.cpp
  HEADERS base.h registry.h executor.h
  DEPS gleanstack_core gleanstack_browser_base
  PRIVATE_DEPS gleanstack_script_library gleanstack_logging)
