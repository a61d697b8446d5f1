# The site list toolkit.
gleanstack_interface(catalog_capture HEADERS catalog_capture.h DEPS gleanstack_crawl_contracts)
