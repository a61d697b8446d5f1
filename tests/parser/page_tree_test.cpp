// The page tree: named pages give the tree that Chromium builds for them and serialise as it
// writes them, whatever the page the process goes on, and depth costs no stack.
#include <gtest/gtest.h>
#include <libxml/tree.h>

#include "gleanstack/core/errors.h"
#include "gleanstack/parser/css_select.h"
#include "gleanstack/parser/html_serializer.h"
#include "gleanstack/parser/markup_reader.h"
#include "gleanstack/parser/page_arena.h"
#include "gleanstack/parser/tree_builder.h"
#include "tests/parser/page_tree_pages.h"
#include "tests/parser/page_tree_rows.h"
#include "tests/parser/serialisation_rows.h"

namespace gleanstack::parser {
namespace {

using testing::dump_tree;
using testing::escaped;
using testing::repeated;

TEST(PageTree, NamedPagesGiveChromiumsTree) {
  html::PageArena arena;
  for (const testing::TreeRow& row : testing::browser_tree_rows()) {
    SCOPED_TRACE(row.name + ": " + escaped(row.html));
    EXPECT_EQ(dump_tree(html::build_document(row.html, {}, arena)), row.tree);
  }
  // Deeper than Chromium nests (512 levels), a later <body> still adds its attributes.
  EXPECT_EQ(dump_tree(html::build_document(repeated("<div>", 2000) + "x<body a a b=1>", {}, arena)),
            "<html><head></><body a=\"\" b=\"1\">" + repeated("<div>", 2000) + "[x]" +
                repeated("</>", 2002));
  // What a script holds is its text.
  EXPECT_EQ(MarkupReader::_extract_by_css("<script>//<![CDATA[\nvar a = 1 > 0;\n//]]></script>",
                                          "script", "text"),
            "//<![CDATA[\nvar a = 1 > 0;\n//]]>");
}

// A million nested elements: built, walked and serialised without recursion.
TEST(PageTree, MillionNestedElementsNeedNoStack) {
  constexpr int kDepth = 1'000'000;
  html::PageArena arena;
  const std::string html = repeated("<span>", kDepth) + "x";
  const xmlDoc* doc = html::build_document(html, {}, arena);
  ASSERT_NE(doc, nullptr);
  const xmlNode* n = xmlDocGetRootElement(doc)->last;  // <body>
  int depth = 0;
  while (n->children != nullptr && n->children->type == XML_ELEMENT_NODE) {
    n = n->children;
    ++depth;
  }
  EXPECT_EQ(depth, kDepth);
  ASSERT_NE(n->children, nullptr);
  EXPECT_STREQ(reinterpret_cast<const char*>(n->children->content), "x");
  // <html><head></><body>, the spans, [x] and every end.
  EXPECT_EQ(dump_tree(doc).size(), 21u + 9u * kDepth + 3u + 6u);
  std::string outer;
  html::append_outer_html(xmlDocGetRootElement(doc), outer);
  EXPECT_EQ(outer, "<html><head></head><body>" + repeated("<span>", kDepth) + "x" +
                       repeated("</span>", kDepth) + "</body></html>");
}

// Stray texts of a table, each moved before it, are one text node.
TEST(PageTree, AdjacentTextsJoinWhole) {
  std::string html = "<table>";
  for (int i = 0; i < 20000; ++i) html += "a<tr>";
  html += "</table>";
  const Json inner = MarkupReader::_extract_by_css(html, "body", "inner_html");
  EXPECT_EQ(inner.get_ref<const std::string&>().substr(0, 20007),
            std::string(20000, 'a') + "<table>");
  EXPECT_EQ(MarkupReader::_extract_by_xpath(html, "//body[count(text()) = 1]", "text", true).size(),
            1u);
}

// Serialised nodes are what Chromium's outerHTML and innerHTML give; a template's contents are
// serialised, but no rule finds them and they are no text of the template.
TEST(PageTree, NamedNodesSerialiseAsChromiumWritesThem) {
  for (const testing::SerialisationRow& row : testing::serialisation_rows()) {
    SCOPED_TRACE(row.name + ": " + escaped(row.html));
    EXPECT_EQ(testing::rule_value(row), row.value);
  }
  const std::string page = "<template id=t><p>a</p><template><b>c</b></template></template>";
  EXPECT_EQ(MarkupReader::_extract_by_css(page, "template", "text"), "");
  EXPECT_EQ(MarkupReader::_extract_by_xpath(page, "//template", "text"), "");
  EXPECT_EQ(MarkupReader::_extract_by_css(page, "p, b, template template", "text", true),
            Json::array());
  EXPECT_EQ(MarkupReader::_extract_by_xpath(page, "//p | //b | //template//*", "text", true),
            Json::array());
  EXPECT_EQ(MarkupReader::_extract_by_css(page, "#t:empty", "id"), "t");
}

}  // namespace
}  // namespace gleanstack::parser
