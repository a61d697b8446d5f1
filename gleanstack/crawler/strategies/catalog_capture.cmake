# The site list toolkit and the nine catalogue crawl strategies built on it.
gleanstack_module(catalog_capture
  SOURCES catalog_capture.cpp catalog_capture_scroll.cpp catalog_capture_clicks.cpp
          catalog_capture_load_more.cpp catalog_capture_extractors.cpp catalog_capture_internal.h
          catalog_capture_frame.cpp catalog_capture_crawlers.cpp
  HEADERS catalog_capture.h
  DEPS gleanstack_crawl_contracts gleanstack_actions gleanstack_core
  PRIVATE_DEPS gleanstack_browser_base gleanstack_logging gleanstack_script_library gleanstack_url
               gleanstack_page_height)
