gleanstack_test(test_support LABELS browser)
