gleanstack_require(OpenSSL)

# The loopback stand-ins of the search services, shared by the search client tests.
add_library(gleanstack_search_stand_ins STATIC ${CMAKE_CURRENT_LIST_DIR}/search_services.cpp)
target_link_libraries(gleanstack_search_stand_ins PUBLIC
  gleanstack_test_support gleanstack_collector gleanstack_url OpenSSL::Crypto)
gleanstack_flags(gleanstack_search_stand_ins)
gleanstack_test_flags(gleanstack_search_stand_ins)

gleanstack_test(affiliate_signature
  LIBS gleanstack_affiliate_signature gleanstack_jd gleanstack_taobao)
gleanstack_test(search_base LIBS gleanstack_search_stand_ins gleanstack_collector)
