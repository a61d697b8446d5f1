# The driver over an agent browser session. Its session library is loaded at run time (dlopen)
# from beside this library or from the install prefix's library folder, never linked.
gleanstack_module(agentic_web_driver
  SOURCES agentic_web_driver.cpp agentic_web_driver_page.cpp agentic_web_driver_cookies.cpp
  HEADERS agentic_web_driver.h
  DEPS gleanstack_browser_base gleanstack_agent_session gleanstack_types gleanstack_core
  PRIVATE_DEPS gleanstack_driver_input ${CMAKE_DL_LIBS})
target_compile_definitions(gleanstack_agentic_web_driver PRIVATE
  GLEANSTACK_INSTALL_LIBDIR="${CMAKE_INSTALL_FULL_LIBDIR}")
