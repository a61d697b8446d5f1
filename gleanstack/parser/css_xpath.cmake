gleanstack_module(css_xpath
  SOURCES css_xpath.cpp
  HEADERS css_xpath.h
  DEPS gleanstack_core
  PRIVATE_DEPS LibXml2::LibXml2)
