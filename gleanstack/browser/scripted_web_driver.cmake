gleanstack_module(scripted_web_driver
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/scripted_web_driver.cpp
    ${CMAKE_CURRENT_LIST_DIR}/scripted_web_driver_cookies.cpp
  DEPS gleanstack_browser_base gleanstack_playwright_client gleanstack_types gleanstack_core
  PRIVATE_DEPS gleanstack_url)
