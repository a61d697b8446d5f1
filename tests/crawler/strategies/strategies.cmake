gleanstack_test(scheme_runner LIBS gleanstack_scheme_runner gleanstack_crawler gleanstack_receiver)
# The service in these tests loads the real strategies package at run time.
add_dependencies(scheme_runner_test gleanstack_strategies)
gleanstack_test(catalog_capture LIBS gleanstack_catalog_capture gleanstack_crawler)
