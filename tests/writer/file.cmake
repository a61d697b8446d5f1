gleanstack_test(file LIBS gleanstack_file)
gleanstack_test(file_browser LIBS gleanstack_file gleanstack_devtools_driver gleanstack_http
  LABELS browser)
