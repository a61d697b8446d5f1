gleanstack_test(cdp_client LIBS gleanstack_cdp_client Boost::boost)
