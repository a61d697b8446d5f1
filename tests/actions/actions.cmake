gleanstack_test(actions_framework LIBS gleanstack_actions)
gleanstack_test(builtin_browser
  LIBS gleanstack_builtin gleanstack_devtools_driver gleanstack_actions
  LABELS browser)
gleanstack_test(step_catalogue
  LIBS gleanstack_builtin gleanstack_visit gleanstack_diagnostics gleanstack_devtools_driver
       gleanstack_actions)
