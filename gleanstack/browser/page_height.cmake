# The page height that the scroll and pagination loops compare (snapshot keys, else the page).
gleanstack_module(page_height SOURCES page_height.cpp HEADERS page_height.h
  DEPS gleanstack_browser_base gleanstack_core)
