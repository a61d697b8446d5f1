# The driver and fetcher interfaces (header-only).
gleanstack_interface(browser_base HEADERS base.h DEPS gleanstack_types)
