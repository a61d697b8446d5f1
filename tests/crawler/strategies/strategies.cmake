gleanstack_test(scheme_runner LIBS gleanstack_scheme_runner gleanstack_crawler gleanstack_receiver)
# The service in these tests loads the real strategies package at run time.
add_dependencies(scheme_runner_test gleanstack_strategies)
gleanstack_test(catalog_capture LIBS gleanstack_catalog_capture)
gleanstack_test(catalog_extractors_browser
  LIBS gleanstack_catalog_capture gleanstack_devtools_driver gleanstack_script_library
  LABELS browser)
gleanstack_test(catalog_paging_browser
  LIBS gleanstack_catalog_capture gleanstack_devtools_driver gleanstack_script_library
  LABELS browser)
gleanstack_test(catalog_capture_slow
  LIBS gleanstack_catalog_capture gleanstack_devtools_driver gleanstack_script_library
  LABELS browser slow)
gleanstack_test(catalog_crawlers
  LIBS gleanstack_catalog_capture gleanstack_script_library gleanstack_actions)
gleanstack_test(catalog_crawlers_browser
  LIBS gleanstack_catalog_capture gleanstack_crawler gleanstack_document_opener
       gleanstack_devtools_driver gleanstack_expand gleanstack_actions gleanstack_receiver
  LABELS browser)
# The crawl service loads the strategies package at run time.
add_dependencies(catalog_crawlers_browser_test gleanstack_strategies)
gleanstack_test(page_moves_browser
  LIBS gleanstack_catalog_capture gleanstack_builtin gleanstack_pagination gleanstack_expand
       gleanstack_visit gleanstack_actions gleanstack_devtools_driver
       gleanstack_scripted_web_driver gleanstack_playwright_client gleanstack_agentic_web_driver
       gleanstack_agent_browser
  LABELS browser)
gleanstack_test(catalog_crawls_slow
  LIBS gleanstack_catalog_capture gleanstack_crawler gleanstack_document_opener
       gleanstack_devtools_driver gleanstack_expand gleanstack_actions gleanstack_receiver
  LABELS browser slow)
add_dependencies(catalog_crawls_slow_test gleanstack_strategies)
