gleanstack_test(http LIBS gleanstack_http)
