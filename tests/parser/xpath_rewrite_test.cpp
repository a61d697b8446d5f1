// The faster spelling of "//name[predicate]" selects the same nodes as the original.
#include "gleanstack/parser/xpath_rewrite.h"

#include <gtest/gtest.h>

#include "gleanstack/parser/markup_reader.h"
#include "tests/support/paths.h"
#include "tests/support/temp_dir.h"

namespace gleanstack::parser::html {
namespace {

// Checks the rewriting of XPath in two ways: by the exact text it gives, and by the nodes selected
// on a fixture page. The rewrite is valid only if no predicate of the step depends on position,
// because "//li[1]" is the first li of each parent while "/descendant::li[1]" is the first of the
// whole page. The first test draws that line, and the second shows that results stay the same on
// the rewritten side of it.
TEST(FastXPath, RewritesOnlyStepsWhosePredicatesIgnorePosition) {
  // A predicate with a numeric value is a position test in disguise, so count(a) and @n * 2 stay
  // as written, as does $v, whose type the text does not tell. In li[a[1]] the number counts a
  // elements, not li, so that step is rewritten.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"//li[@class='x']", "/descendant::li[@class='x']"},
      {"//li[contains(@class, 'p')]//span[@class='price']",
       "/descendant::li[contains(@class, 'p')]/descendant::span[@class='price']"},
      {"//li[string-length(.) > 2]", "/descendant::li[string-length(.) > 2]"},
      {"//li[a/b]", "/descendant::li[a/b]"},
      {"//li[text()]", "/descendant::li[text()]"},
      {"//li[@data-sku]", "/descendant::li[@data-sku]"},
      {"//li[a[1]]", "/descendant::li[a[1]]"},
      {"//*[@id and @x = 1]", "/descendant::*[@id and @x = 1]"},
      {"//x:li[@a]", "/descendant::x:li[@a]"},
      {"(//li[@x])[1]", "(/descendant::li[@x])[1]"},
      {"//li[\"//x[1]\"]", "/descendant::li[\"//x[1]\"]"},
      {"id('a')//b[@c]", "id('a')/descendant::b[@c]"},
      // kept as written
      {"//li", "//li"},
      {"//li[1]", "//li[1]"},
      {"//li[last()]", "//li[last()]"},
      {"//li[position() < 3]", "//li[position() < 3]"},
      {"//li[@x][2]", "//li[@x][2]"},
      {"//li[count(a)]", "//li[count(a)]"},
      {"//li[@n * 2]", "//li[@n * 2]"},
      {"//li[@n - 1]", "//li[@n - 1]"},
      {"//li[$v]", "//li[$v]"},
      {"//li[(1)]", "//li[(1)]"},
      {"//li[css:type-index()]", "//li[css:type-index()]"},
      {"//@href", "//@href"},
      {"//text()", "//text()"},
      {"//child::li[@x]", "//child::li[@x]"},
      {"//li[@x", "//li[@x"},
      {"//li[@x = 'open]", "//li[@x = 'open]"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(fast_xpath(in), out) << in;
}

TEST(FastXPath, SelectsWhatTheExpressionAsWrittenSelects) {
  const std::string html = gleanstack::testing::read_file(gleanstack::testing::fixtures_dir() /
                                                          "parser" / "selectors.html");
  for (const std::string expr :
       {"//p[@class]//span[@id]", "//div[p]//*[@id]", "//*[@lang]", "//ul[li]//li[. > 3]",
        "//div[.//span[@data-x]]//a[@href]", "//li[not(@x)]"}) {
    std::string spelled = expr;
    // Writes out each "//" in full, inside predicates too. The replacement contains no "//", so
    // the loop ends.
    for (std::size_t pos; (pos = spelled.find("//")) != std::string::npos;) {
      spelled.replace(pos, 2, "/descendant-or-self::node()/");
    }
    SCOPED_TRACE(expr);
    // An expression left unchanged would make the comparison below prove nothing about the
    // rewrite.
    ASSERT_NE(fast_xpath(expr), expr);
    const Json got = MarkupReader::_extract_by_xpath(html, expr, "id", true);
    // Two empty results would also be equal, so the selection must find something.
    EXPECT_FALSE(got.empty());
    EXPECT_EQ(got, MarkupReader::_extract_by_xpath(html, spelled, "id", true));
  }
}

}  // namespace
}  // namespace gleanstack::parser::html
