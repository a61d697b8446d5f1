// CSS selectors compiled to XPath, matched against a fixture page; unsupported selectors fail.
#include "gleanstack/parser/css_xpath.h"

#include <gtest/gtest.h>

#include "gleanstack/core/values.h"
#include "gleanstack/parser/markup_reader.h"
#include "tests/parser/selector_cases.h"
#include "tests/support/paths.h"
#include "tests/support/temp_dir.h"

namespace gleanstack::parser {
namespace {

std::vector<std::string> ids(const Json& values) {
  std::vector<std::string> out;
  for (const Json& v : values) out.push_back(v.is_string() ? v.get<std::string>() : "<none>");
  return out;
}

TEST(CssXPath, EachConstructSelectsWhatCssSays) {
  const std::string html = gleanstack::testing::read_file(gleanstack::testing::fixtures_dir() /
                                                          "parser" / "selectors.html");
  for (const auto& c : testing::selector_cases()) {
    SCOPED_TRACE(c.selector + "  ->  " + css_to_xpath(c.selector));
    EXPECT_EQ(ids(MarkupReader::_extract_by_css(html, c.selector, "id", true)), c.ids);
  }
}

TEST(CssXPath, UnknownOrMalformedSelectorsFailQuotingTheSelector) {
  for (const std::string selector : {"",
                                     "   ",
                                     "a:hover",
                                     "a::before",
                                     "p:contains('x')",
                                     "p:has(a)",
                                     "svg|rect",
                                     "*|p",
                                     "[x=1]",
                                     "div >",
                                     ", a",
                                     "a,,b",
                                     "a, ",
                                     "[data-x='a' i]",
                                     "li:nth-child(2n+)",
                                     "li:nth-child(+ 2)",
                                     "li:nth-child(n of p)",
                                     "li:nth-child(2",
                                     "#",
                                     ".",
                                     "a[",
                                     "a[href",
                                     "a[href='x'",
                                     "a[href=='x']",
                                     "p:not()",
                                     "p:not(a",
                                     "a $ b",
                                     "p /* open"}) {
    SCOPED_TRACE(selector);
    try {
      css_to_xpath(selector);
      ADD_FAILURE() << "no error";
    } catch (const CssSelectorError& e) {
      EXPECT_NE(std::string(e.what()).find(quoted_text(selector)), std::string::npos) << e.what();
    }
  }
}

TEST(CssXPath, LiteralsWithBothQuotesAndOddNames) {
  const std::string html =
      "<div title=\"it's &quot;q&quot;\" id=a></div><div title=x id=b></div>"
      "<div data-x:y=1 id=c></div>";
  EXPECT_EQ(MarkupReader::_extract_by_css(html, R"([title="it's \"q\""])", "id"), "a");
  EXPECT_EQ(MarkupReader::_extract_by_css(html, R"([title='it\'s "q"'])", "id"), "a");
  EXPECT_EQ(MarkupReader::_extract_by_css(html, "[data-x\\:y]", "id"), "c");
  // An id holding white space via an escape can only be matched whole.
  EXPECT_EQ(MarkupReader::_extract_by_css("<p id='a b'></p><p class='a b'></p>", "#a\\ b", "id"),
            "a b");
  EXPECT_EQ(MarkupReader::_extract_by_css("<p class='a b'></p>", ".a\\ b", "class", true),
            Json::array());
}

}  // namespace
}  // namespace gleanstack::parser
