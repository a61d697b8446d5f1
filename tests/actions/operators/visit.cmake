gleanstack_test(click_each_browser
  LIBS gleanstack_visit gleanstack_devtools_driver gleanstack_actions
  LABELS browser)
gleanstack_test(visit_each_browser
  LIBS gleanstack_visit gleanstack_document_opener gleanstack_devtools_driver gleanstack_actions
  LABELS browser)
gleanstack_test(visit_scripted_browser
  LIBS gleanstack_visit gleanstack_scripted_web_driver gleanstack_actions
  LABELS browser)
gleanstack_test(click_each_slow
  LIBS gleanstack_visit gleanstack_devtools_driver gleanstack_actions
  LABELS browser slow)
