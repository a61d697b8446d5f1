gleanstack_module(markup_reader
  SOURCES markup_reader.cpp html_tree.cpp html_tree.h xpath_rewrite.cpp xpath_rewrite.h
  HEADERS markup_reader.h
  DEPS gleanstack_core gleanstack_parser_base
  PRIVATE_DEPS gleanstack_css_xpath gleanstack_url LibXml2::LibXml2)
