// The page tree: named pages give the tree that Chromium builds for them, whatever the page,
// the process goes on, and depth costs no stack.
#include <gtest/gtest.h>
#include <libxml/tree.h>

#include <random>

#include "gleanstack/core/errors.h"
#include "gleanstack/parser/css_select.h"
#include "gleanstack/parser/markup_reader.h"
#include "gleanstack/parser/page_arena.h"
#include "gleanstack/parser/tree_builder.h"
#include "tests/parser/page_tree_pages.h"
#include "tests/parser/page_tree_rows.h"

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

// A million nested elements: built and walked without recursion.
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

// Serialised, control characters stay as written wherever they are, and so does everything else:
// on generated pages that hold the characters of the plane the serialiser's stand-ins come from,
// raw and in the %XX form, the output is libxml2's own for the same page with the control
// characters written as characters it keeps (U+E000 and after), turned back.
TEST(PageTree, ControlCharactersSerialiseAsWrittenOnGeneratedPages) {
  std::mt19937 rng(7);
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  // Pieces of content: as written on the page, and as written for the reference.
  const std::vector<std::pair<std::string, std::string>> pieces = {
      {"a", "a"},
      {" ", " "},
      {"%", "%"},
      {"%F4%8F%BC%81", "%F4%8F%BC%81"},
      {"%f4%8f%bf%a1", "%f4%8f%bf%a1"},
      {"%F4%8F%BF%", "%F4%8F%BF%"},
      {"%F4%8F%BF%8z", "%F4%8F%BF%8z"},
      {"\xF4\x8F\xBC\x81", "\xF4\x8F\xBC\x81"},
      {"\xF4\x8F\xBF\xA1", "\xF4\x8F\xBF\xA1"},
      {"\xF4\x80\x80\x80", "\xF4\x80\x80\x80"},
      {"&#x10FF01;", "&#x10FF01;"},
      {"\x01", "\xEE\x80\x81"},
      {"\x1f", "\xEE\x80\x9F"},
      {"\x0b", "\xEE\x80\x8B"},
      {"&#2;", "&#xE002;"},
  };
  // A comment reads no character references.
  auto content = [&](std::string& page, std::string& reference, bool comment = false) {
    for (std::size_t i = pick(6); i > 0; --i) {
      const auto& [written, ref] = pieces[pick(pieces.size())];
      if (comment && written[0] == '&') continue;
      page += written;
      reference += ref;
    }
  };
  // The reference's characters of U+E000 to U+E01F back as the control characters they stand
  // for, raw or in the %XX form.
  auto turned_back = [](const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s.compare(i, 2, "\xEE\x80") == 0 && i + 2 < s.size()) {
        out.push_back(static_cast<char>(static_cast<unsigned char>(s[i + 2]) - 0x80));
        i += 2;
      } else if (s.compare(i, 7, "%EE%80%") == 0 && i + 8 < s.size()) {
        const int byte = std::stoi(s.substr(i + 7, 2), nullptr, 16) - 0x80;
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", byte);
        out += hex;
        i += 8;
      } else {
        out.push_back(s[i]);
      }
    }
    return out;
  };
  const std::vector<std::string> names = {"p", "a", "x-\xF4\x8F\xBC\x81", "span"};
  const std::vector<std::string> attributes = {"title", "href", "data-\xF4\x8F\xBF\xA1", "src"};
  for (int n = 0; n < 2000; ++n) {
    std::string page = "<div>";
    std::string reference = "<div>";
    for (std::size_t i = pick(5) + 1; i > 0; --i) {
      const std::string& name = names[pick(names.size())];
      const std::string attribute = attributes[pick(attributes.size())];
      page += "<" + name + " " + attribute + "=\"";
      reference += "<" + name + " " + attribute + "=\"";
      content(page, reference);
      page += "\">";
      reference += "\">";
      content(page, reference);
      if (pick(3) == 0) {
        page += "<!--";
        reference += "<!--";
        content(page, reference, true);
        page += "-->";
        reference += "-->";
      }
      page += "</" + name + ">";
      reference += "</" + name + ">";
    }
    page += "</div>";
    reference += "</div>";
    SCOPED_TRACE(escaped(page));
    const Json ours = MarkupReader::_extract_by_css(page, "div", "outer_html");
    const Json theirs = MarkupReader::_extract_by_css(reference, "div", "outer_html");
    ASSERT_EQ(ours.get<std::string>(), turned_back(theirs.get<std::string>()));
  }
}

}  // namespace
}  // namespace gleanstack::parser
