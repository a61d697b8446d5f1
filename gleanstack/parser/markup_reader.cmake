gleanstack_module(markup_reader
  SOURCES markup_reader.cpp html_tree.cpp html_tree.h html_serializer.cpp html_serializer.h
          tree_builder.cpp tree_builder.h
          page_arena.cpp page_arena.h xpath_rewrite.cpp xpath_rewrite.h flat_sink/flat_sink.h
  HEADERS markup_reader.h
  DEPS gleanstack_core gleanstack_parser_base
  PRIVATE_DEPS gleanstack_css_select gleanstack_url LibXml2::LibXml2 gleanstack_flat_sink)
# The tree builder's symbols (and its Rust runtime's) stay inside the library.
target_link_options(gleanstack_markup_reader PRIVATE -Wl,--exclude-libs,ALL)
