gleanstack_require(Gumbo)
gleanstack_module(markup_reader
  SOURCES markup_reader.cpp html_tree.cpp html_tree.h tree_builder.cpp tree_builder.h
          page_arena.cpp page_arena.h xpath_rewrite.cpp xpath_rewrite.h
  HEADERS markup_reader.h
  DEPS gleanstack_core gleanstack_parser_base
  PRIVATE_DEPS gleanstack_css_select gleanstack_url LibXml2::LibXml2 PkgConfig::GUMBO)
