gleanstack_test(file LIBS gleanstack_file)
