# Needs the test support library for its Chromium launcher.
if(TARGET gleanstack_test_support)
  gleanstack_bench(devtools_driver
    LIBS gleanstack_devtools_driver gleanstack_test_support Boost::boost Threads::Threads)
endif()
