// CSS selectors compiled to XPath, matched against a fixture page; unsupported selectors fail.
#include "gleanstack/parser/css_xpath.h"

#include <gtest/gtest.h>
#include <libxml/xpath.h>

#include <random>

#include "gleanstack/core/text.h"
#include "gleanstack/core/values.h"
#include "gleanstack/parser/markup_reader.h"
#include "tests/parser/parser_pages.h"
#include "tests/parser/selector_cases.h"
#include "tests/support/paths.h"
#include "tests/support/temp_dir.h"

namespace gleanstack::parser {
namespace {

// Compiles expressions on a context that knows the CSS functions.
class QueryContextProbe {
 public:
  // No document is attached, which is enough because expressions are compiled here and not
  // evaluated.
  QueryContextProbe() : ctxt_(xmlXPathNewContext(nullptr)) {
    // Swallows libxml2's error reports, so a failed compile shows in the return value alone and
    // does not flood the test output.
    ctxt_->error = [](void*, xmlErrorPtr) {};
    register_css_functions(ctxt_);
  }
  ~QueryContextProbe() { xmlXPathFreeContext(ctxt_); }
  bool compiles(const std::string& xpath) {
    xmlXPathCompExprPtr comp =
        xmlXPathCtxtCompile(ctxt_, reinterpret_cast<const xmlChar*>(xpath.c_str()));
    // xmlXPathFreeCompExpr accepts null, so a failed compile needs no branch of its own.
    xmlXPathFreeCompExpr(comp);
    return comp != nullptr;
  }

 private:
  // Owned: created in the constructor and freed in the destructor.
  xmlXPathContextPtr ctxt_;
};

std::vector<std::string> ids(const Json& values) {
  std::vector<std::string> out;
  for (const Json& v : values) out.push_back(v.is_string() ? v.get<std::string>() : "<none>");
  return out;
}

TEST(CssXPath, EachConstructSelectsWhatCssSays) {
  const std::string html = gleanstack::testing::read_file(gleanstack::testing::fixtures_dir() /
                                                          "parser" / "selectors.html");
  for (const auto& c : testing::selector_cases()) {
    // The trace holds the compiled XPath as well, so a wrong selection can be told apart from a
    // wrong translation.
    SCOPED_TRACE(c.selector + "  ->  " + css_to_xpath(c.selector));
    EXPECT_EQ(ids(MarkupReader::_extract_by_css(html, c.selector, "id", true)), c.ids);
  }
}

TEST(CssXPath, UnknownOrMalformedSelectorsFailQuotingTheSelector) {
  for (const std::string selector : {"",
                                     "   ",
                                     "a:hover",
                                     "a:visited",
                                     "input:focus",
                                     "a::before",
                                     "p:contains('x')",
                                     "p:has()",
                                     "p:has(:has(a))",
                                     "p:not()",
                                     "p:not(a, :bogus)",
                                     "svg|rect",
                                     "[svg|href]",
                                     "[x=1]",
                                     "div >",
                                     ", a",
                                     "a,,b",
                                     "a, ",
                                     "[data-x='a' q]",
                                     "li:nth-child(2n+)",
                                     "li:nth-child(+ 2)",
                                     "li:nth-child(n of)",
                                     "li:nth-of-type(n of p)",
                                     "li:nth-child(2",
                                     "p:lang(en, fr)",
                                     "#",
                                     ".",
                                     "a[",
                                     "a[href",
                                     "a[href='x'",
                                     "a[href=='x']",
                                     "p:not(a",
                                     "p:is(a",
                                     "a $ b",
                                     "p /* open"}) {
    SCOPED_TRACE(selector);
    // ADD_FAILURE does not leave the test, so one accepted selector does not hide the results of
    // those after it.
    try {
      css_to_xpath(selector);
      ADD_FAILURE() << "no error";
    } catch (const CssSelectorError& e) {
      EXPECT_NE(std::string(e.what()).find(quoted_text(selector)), std::string::npos) << e.what();
    }
  }
}

// Deep or long selectors, and random bytes, end in a CssSelectorError that quotes the
// selector's start, or in an expression that compiles; never in a crash.
TEST(CssXPath, DeepLongAndRandomSelectorsNeverCrash) {
  // Repeats open, then core, then close: depth 2 with ":not(", "a" and ")" gives ":not(:not(a))".
  // An empty close leaves every bracket open.
  auto nested = [](const std::string& open, int depth, const std::string& core,
                   const std::string& close) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    s += core;
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  // The rows fail for different reasons. The nth-child row is only 40 * 19 + 2 = 762 characters
  // long, so its nesting is what gets refused, while 70,000 letters form one plain type name with
  // no nesting at all, so there it is the length.
  const std::vector<std::string> refused = {
      nested(":not(", 7000, "a", ")"),  // about 42 KB
      nested(":is(", 5000, "a", ")"),
      nested(":has(", 2000, "a", ")"),
      nested(":where(:not(", 3000, "p", "))"),
      nested("li:nth-child(1 of ", 40, "li", ")"),
      nested(":not(", 100000, "a", ")"),  // longer than the bound
      nested(":not(", 7000, "a", ""),     // never closed
      std::string(70000, 'a'),
  };
  for (const std::string& selector : refused) {
    SCOPED_TRACE(selector.substr(0, 40));
    try {
      css_to_xpath(selector);
      ADD_FAILURE() << "no error";
    } catch (const CssSelectorError& e) {
      const std::string message = e.what();
      // Quoting 20 characters gives 22, and cutting that back to 20 drops the closing quote. What
      // is searched for is the opening quote and the first 19 characters, which also fits a
      // message that goes on with more of the selector.
      EXPECT_NE(message.find(quoted_text(selector.substr(0, 20)).substr(0, 20)), std::string::npos)
          << message.substr(0, 200);
      // The longest selector here has 600,001 characters, so the message has to shorten what it
      // quotes.
      EXPECT_LT(message.size(), 400u);
    }
  }
  // Within the bounds nesting works, and the expression evaluates.
  const std::string ok = nested(":not(:not(", 15, "p", "))");
  // Fifteen pairs make 30 negations, an even number, so they cancel out and the selector means
  // plain p.
  EXPECT_EQ(MarkupReader::_extract_by_css("<p>x</p><b>y</b>", ok, "text", true),
            Json::array({"x"}));

  // Random and deep garbage from the selector alphabet.
  const std::string alphabet = "ab*#.:[]()=~|^$+>, '\"-_1n of is not has where lang i s 	/";
  // The seed is fixed and the standard defines the output of mt19937, so each run tries the same
  // selectors and a failure can be repeated.
  std::mt19937 rng(20261217);
  QueryContextProbe probe;
  for (int round = 0; round < 3000; ++round) {
    std::string s;
    // Every tenth round may reach 3999 characters, the others 39; zero is possible too.
    const std::size_t len = rng() % (round % 10 == 0 ? 4000 : 40);
    for (std::size_t i = 0; i < len; ++i) s += alphabet[rng() % alphabet.size()];
    if (round % 7 == 0) s = nested(":is(", static_cast<int>(rng() % 60), s, ")");
    // CssSelectorError is the one exception accepted here; another type would escape the loop and
    // fail the test.
    try {
      const std::string xpath = css_to_xpath(s);
      EXPECT_TRUE(probe.compiles(xpath)) << s << " -> " << xpath;
    } catch (const CssSelectorError&) {
    }
  }
}

TEST(CssXPath, LiteralsWithBothQuotesAndOddNames) {
  const std::string html =
      "<div title=\"it's &quot;q&quot;\" id=a></div><div title=x id=b></div>"
      "<div data-x:y=1 id=c></div>";
  // The wanted value holds both kinds of quote. An XPath 1.0 literal has no escapes, so the
  // translation cannot write this value as a single literal. The next line asks for the same value
  // with the quoting turned round.
  EXPECT_EQ(MarkupReader::_extract_by_css(html, R"([title="it's \"q\""])", "id"), "a");
  EXPECT_EQ(MarkupReader::_extract_by_css(html, R"([title='it\'s "q"'])", "id"), "a");
  // Unescaped in an XPath name test, the colon would read as a namespace prefix.
  EXPECT_EQ(MarkupReader::_extract_by_css(html, "[data-x\\:y]", "id"), "c");
  // An id holding white space via an escape can only be matched whole.
  EXPECT_EQ(MarkupReader::_extract_by_css("<p id='a b'></p><p class='a b'></p>", "#a\\ b", "id"),
            "a b");
  // A class attribute is split at white space, so "a b" gives the classes a and b and no class
  // with a space in it.
  EXPECT_EQ(MarkupReader::_extract_by_css("<p class='a b'></p>", ".a\\ b", "class", true),
            Json::array());
}

// A page nested 100,000 deep is read whole: selected, read and serialised without a cut and
// without running out of stack.
TEST(CssXPath, AHundredThousandDeepPageIsReadWhole) {
  const std::string html = testing::deep_page(100000);
  EXPECT_EQ(MarkupReader::_extract_by_css(html, "#core", "text"), "core");
  // Spans and x-n elements alternate, as the closing tags below show, so half of the 100,000
  // levels are spans.
  EXPECT_EQ(MarkupReader::_extract_by_css(html, "span.n", "class", true).size(), 50000u);
  EXPECT_EQ(MarkupReader::_extract_by_css(html, "x-n:has(> b)", "text"), "core");
  // The ancestors are the 100,000 levels plus html and body.
  EXPECT_EQ(MarkupReader::_extract_by_xpath(html, "//b[count(ancestor::*) = 100002]", "id"),
            "core");
  const Json outer = MarkupReader::_extract_by_xpath(html, "/html", "outer_html");
  // A reference avoids copying a very large string; it stays valid because outer lives to the end
  // of the test.
  const std::string& text = outer.get_ref<const std::string&>();
  EXPECT_NE(text.find("<b id=\"core\">core</b></x-n></span></x-n>"), std::string::npos);
  EXPECT_TRUE(ends_with(text, "</x-n></span></body></html>")) << text.substr(text.size() - 100);
}

}  // namespace
}  // namespace gleanstack::parser
