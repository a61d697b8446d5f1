gleanstack_test(click_each_browser
  LIBS gleanstack_visit gleanstack_devtools_driver gleanstack_actions
  LABELS browser)
