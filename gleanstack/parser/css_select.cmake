gleanstack_module(css_select
  SOURCES css_select.cpp
  HEADERS css_select.h
  DEPS gleanstack_core
  PRIVATE_DEPS LibXml2::LibXml2)
