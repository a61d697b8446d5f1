// CSS selectors matched on the tree of a fixture page; unsupported selectors fail.
#include "gleanstack/parser/css_select.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "gleanstack/core/text.h"
#include "gleanstack/core/values.h"
#include "gleanstack/parser/html_tree.h"
#include "gleanstack/parser/markup_reader.h"
#include "tests/parser/parser_pages.h"
#include "tests/parser/selector_cases.h"
#include "tests/support/cpu_time.h"
#include "tests/support/paths.h"
#include "tests/support/temp_dir.h"

namespace gleanstack::parser {
namespace {

using SelectorIds = std::pair<std::string, std::vector<std::string>>;

std::vector<std::string> ids_of(const Json& values) {
  std::vector<std::string> out;
  for (const Json& v : values) out.push_back(v.is_string() ? v.get<std::string>() : "<none>");
  return out;
}

// The last argument, true, asks for the values of all matches as an array; without it the calls
// further down get a single value. Comparing whole lists means that an extra element, a missing
// one or a wrong order each fail.
TEST(CssSelect, EachConstructSelectsWhatCssSays) {
  const std::string html = gleanstack::testing::read_file(gleanstack::testing::fixtures_dir() /
                                                          "parser" / "selectors.html");
  for (const auto& c : testing::selector_cases()) {
    SCOPED_TRACE(c.selector);
    EXPECT_EQ(ids_of(MarkupReader::_extract_by_css(html, c.selector, "id", true)), c.ids);
  }
}

TEST(CssSelect, UnknownOrMalformedSelectorsFailQuotingTheSelector) {
  // The cases run from blank text and live-page states to bad grammar and unclosed brackets.
  // Several are close to valid ones: "[x=1]" fails because an unquoted value must be a name and 1
  // is none, "li:nth-child(+ 2)" because no space may follow the sign, "li:nth-of-type(n of p)"
  // because only the nth-child pair takes "of", and "p:not(a, :bogus)" because the list of :not()
  // does not forgive an unknown item.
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
    try {
      // The braces matter: with parentheses this statement would declare a new variable named
      // selector and parse nothing. Construction alone has to throw; no page is involved.
      CssSelector{selector};
      ADD_FAILURE() << "no error";
    } catch (const CssSelectorError& e) {
      EXPECT_NE(std::string(e.what()).find(quoted_text(selector)), std::string::npos) << e.what();
    }
  }
}

// The message of the CssSelectorError that `selector` gives, checked to quote its start; empty
// (and a failure) when it translates.
std::string refusal_quoting_start(const std::string& selector) {
  try {
    CssSelector{selector};
    ADD_FAILURE() << "no error";
    // The failure is already recorded here; the empty string only lets the caller go on.
    return {};
  } catch (const CssSelectorError& e) {
    const std::string message = e.what();
    // A long selector is not expected whole in the message, so only its beginning is sought. The
    // second cut drops the end of the quoted piece, because in the message the selector runs on
    // where the piece stops.
    EXPECT_NE(message.find(quoted_text(selector.substr(0, 20)).substr(0, 20)), std::string::npos)
        << message.substr(0, 200);
    return message;
  }
}

// Deep or long selectors, and random bytes, end in a CssSelectorError that quotes the
// selector's start, or in a selector that evaluates; never in a crash.
TEST(CssSelect, DeepLongAndRandomSelectorsNeverCrash) {
  // Repeats open, puts core in the middle and repeats close: nested(":is(", 2, "a", ")") gives
  // ":is(:is(a))". An empty close leaves every bracket open.
  auto nested = [](const std::string& open, int depth, const std::string& core,
                   const std::string& close) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    s += core;
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  // These hit different limits. The "nth-child" case has only 40 levels and 762 bytes, so it is
  // the depth that is too much; the 70,000 letters are one valid name without any nesting, so only
  // the length can be refused. A parser that recursed without a limit could run out of stack on
  // the thousands of levels in the others.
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
    // The longest selector here has 600,001 bytes, so a message under 400 shows that only a piece
    // of it is quoted.
    EXPECT_LT(refusal_quoting_start(selector).size(), 400u);
  }
  // Within the bounds nesting works, and the expression evaluates.
  const std::string ok = nested(":not(:not(", 15, "p", "))");
  EXPECT_EQ(MarkupReader::_extract_by_css("<p>x</p><b>y</b>", ok, "text", true),
            Json::array({"x"}));

  // Random and deep garbage from the selector alphabet.
  const std::string alphabet =
      "ab*#.:[]()=~|^$+>, '\"-_1n of is not has where lang i s 	/\\\\0\\1 f\x01\x0b\r\f" +
      std::string(1, '\0') + "\xEF\xBF\xBE";
  // The seed is fixed, so a failing round comes back on the next run.
  std::mt19937 rng(20261217);
  // One context and one page serve all rounds, so damage left behind by a refused selector would
  // show in the rounds after it.
  html::QueryContext ctx;
  html::Page page(ctx, testing::nested_page(6));
  for (int round = 0; round < 3000; ++round) {
    std::string s;
    // Every tenth round may reach 3,999 bytes, the others 39. Length zero occurs too and gives the
    // empty selector.
    const std::size_t len = rng() % (round % 10 == 0 ? 4000 : 40);
    for (std::size_t i = 0; i < len; ++i) s += alphabet[rng() % alphabet.size()];
    // 0 to 59 levels, which falls on both sides of the nesting limit: elsewhere in these tests 31
    // levels pass and 40 are refused.
    if (round % 7 == 0) s = nested(":is(", static_cast<int>(rng() % 60), s, ")");
    try {
      // The result is not looked at, since nobody can say what garbage should select. Only
      // CssSelectorError is caught, so another exception fails the test.
      page.positions(ctx, html::Query::css(ctx, s));
    } catch (const CssSelectorError&) {
    }
  }
}

TEST(CssSelect, LiteralsWithBothQuotesAndOddNames) {
  const std::string html =
      "<div title=\"it's &quot;q&quot;\" id=a></div><div title=x id=b></div>"
      "<div data-x:y=1 id=c></div>";
  // The title decodes to it's "q", with both kinds of quote. An XPath 1.0 literal has no escapes
  // and cannot hold both, so such a value needs other handling than being pasted between quotes.
  // The two selectors write the same value, each escaping the quote that encloses it.
  EXPECT_EQ(MarkupReader::_extract_by_css(html, R"([title="it's \"q\""])", "id"), "a");
  EXPECT_EQ(MarkupReader::_extract_by_css(html, R"([title='it\'s "q"'])", "id"), "a");
  // Without the backslash the colon would end the attribute name.
  EXPECT_EQ(MarkupReader::_extract_by_css(html, "[data-x\\:y]", "id"), "c");
  // An id holding white space via an escape can only be matched whole.
  EXPECT_EQ(MarkupReader::_extract_by_css("<p id='a b'></p><p class='a b'></p>", "#a\\ b", "id"),
            "a b");
  // A class attribute is split at white space, so "a b" is two classes and no element can have a
  // class with a space in its name.
  EXPECT_EQ(MarkupReader::_extract_by_css("<p class='a b'></p>", ".a\\ b", "class", true),
            Json::array());
}

// A page nested 100,000 deep is read whole: selected, read and serialised without a cut and
// without running out of stack.
TEST(CssSelect, AHundredThousandDeepPageIsReadWhole) {
  const std::string html = testing::deep_page(100000);
  EXPECT_EQ(MarkupReader::_extract_by_css(html, "#core", "text"), "core");
  // Every second level is a span.n, hence 50,000 of the 100,000.
  EXPECT_EQ(MarkupReader::_extract_by_css(html, "span.n", "class", true).size(), 50000u);
  EXPECT_EQ(MarkupReader::_extract_by_css(html, "x-n:has(> b)", "text"), "core");
  // The 100,000 wrappers plus html and body make 100,002 ancestors, so a parser that flattened or
  // dropped even one level would find nothing.
  EXPECT_EQ(MarkupReader::_extract_by_xpath(html, "//b[count(ancestor::*) = 100002]", "id"),
            "core");
  const Json outer = MarkupReader::_extract_by_xpath(html, "/html", "outer_html");
  const std::string& text = outer.get_ref<const std::string&>();
  // This looks at the innermost point of the output and the next check at its very end, so a
  // serialiser that stopped at some depth, or left out closing tags, fails one of them.
  EXPECT_NE(text.find("<b id=\"core\">core</b></x-n></span></x-n>"), std::string::npos);
  EXPECT_TRUE(ends_with(text, "</x-n></span></body></html>")) << text.substr(text.size() - 100);
}

// A selector costs a few passes over the page per compound, whatever its combinators: on long
// lists and deep nesting, chains of every combinator, ":has()" and ":nth-child(... of S)" cost at
// most ten times a lookup by id on the same tree (processor time of the selection alone, best
// of three rounds, each long enough to time, alternating with the lookup by id).
TEST(CssSelect, SelectorsCostAFewPassesOverThePage) {
#ifdef GLEANSTACK_INSTRUMENTED_BUILD
  GTEST_SKIP() << "processor-time ratios of an instrumented build (sanitizers or Debug) are not "
                  "the product's";
#endif
  // Processor time of this thread in seconds: time spent waiting while other processes run does
  // not count.
  auto cpu = [] {
    return std::chrono::duration<double>(gleanstack::testing::thread_cpu_time()).count();
  };
  // cls gives the class text for item i, and an empty text means no class attribute at all. The
  // paragraph with id x behind the list is the target of the lookup by id that each page needs.
  auto items = [](int n, const std::function<std::string(int)>& cls) {
    std::string html = "<ul>";
    for (int i = 0; i < n; ++i) {
      const std::string c = cls(i);
      html += "<li" + (c.empty() ? "" : " class=\"" + c + "\"") + ">" + std::to_string(i) + "</li>";
    }
    return html + "</ul><p id=x></p>";
  };
  // The x element comes directly before the first paragraph, so that "x + p" has exactly one match
  // to start a chain from.
  auto paragraphs = [](int n) {
    std::string html = "<x id=x></x>";
    for (int i = 0; i < n; ++i) html += "<p>" + std::to_string(i) + "</p>";
    return html;
  };
  // The divs are never closed; HTML parsing closes them at the end of input, which leaves n levels
  // of nesting.
  auto nested = [](int n, const std::string& each, const std::string& core) {
    std::string html;
    for (int i = 0; i < n; ++i) html += "<div>" + each;
    return html + core;
  };
  struct Case {
    std::string html;
    std::vector<std::pair<std::string, std::size_t>> selectors;  // and how many each selects
  };
  // The counts follow from the pages. Of 10,000 items, those with i divisible by 3 have class c:
  // 3,334, and every second one of them makes 1,667, from either end. In "x + p ~ p + p ~ p" the
  // steps can reach paragraph 1, then 2 onwards, 3 onwards and 4 onwards, so 997 of 1,000 are
  // left. On 4,000 nested divs "div div div div" loses the outermost three. Rows with count 0 make
  // the search run to the end without a match.
  const std::vector<Case> cases = {
      {items(10000, [](int) { return ""; }),
       {{"li ~ li", 9999},
        {"li + li", 9999},
        {"ul li ~ li", 9999},
        {"li:has(~ li)", 9999},
        {"li:has(+ li)", 9999},
        {"li.c1 ~ li", 0},
        {"li:has(~ li.z)", 0}}},
      {items(10000,
             [](int i) { return std::string(i % 2 == 0 ? "c1" : "") + (i % 3 == 0 ? " c" : ""); }),
       {{"li.c1 ~ li", 9999},
        {"li:nth-child(2n+1 of .c)", 1667},
        {"li:nth-last-child(2n+1 of .c)", 1667}}},
      {paragraphs(1000), {{"x + p ~ p + p ~ p", 997}}},
      {paragraphs(100), {{"x + p ~ p + p ~ p + p ~ p + p ~ p", 93}}},
      {paragraphs(800), {{"p:has(~ p ~ p ~ x)", 0}}},
      {nested(300, "<p>t</p>", "<x id=x></x>"), {{"div:has(div div div x) p", 300}}},
      {nested(4000, "", "<p id=x></p>"),
       {{"div div", 3999},
        {"div div div div", 3997},
        {"div > div > div", 3998},
        {"div:has(> div)", 3999},
        {"body div > div div", 3998}}},
  };
  for (const Case& c : cases) {
    html::QueryContext ctx;
    html::Page page(ctx, c.html);
    // run() reads this by reference, so raising it below also changes the later rounds.
    int reps = 1;
    const html::Query id = html::Query::css(ctx, "#x");
    // Returns the time of all repetitions together, not of one, and leaves the size of the last
    // selection in found.
    auto run = [&](const html::Query& query, std::size_t& found) {
      const double start = cpu();
      for (int r = 0; r < reps; ++r) found = page.positions(ctx, query).size();
      return cpu() - start;
    };
    std::size_t found = 0;
    run(id, found);  // builds what the page's selections share
    while (run(id, found) < 0.002 && reps < (1 << 20)) reps *= 2;
    // Checks the yardstick itself: on a page without exactly one id x, the limit below would rest
    // on another kind of lookup. Before this, reps was doubled until a round took 2 ms; a lookup
    // of 0.3 ms ends at 8 repetitions. The cap of 2^20 ends the doubling if the clock hardly
    // moves.
    ASSERT_EQ(found, 1u);
    for (const auto& [selector, count] : c.selectors) {
      SCOPED_TRACE(selector);
      // Translated outside run(), so its cost stays out of the timing.
      const html::Query query = html::Query::css(ctx, selector);
      // Rounds alternate with the lookup by id, so that a busy spell weighs on both.
      double took = 1e9;
      double by_id = 1e9;
      std::size_t by_id_found = 0;
      for (int round = 0; round < 3; ++round) {
        // The smallest of three rounds is kept, as disturbance can only add time. Both queries use
        // the same reps, so the totals compare directly.
        by_id = std::min(by_id, run(id, by_id_found));
        took = std::min(took, run(query, found));
      }
      EXPECT_EQ(found, count);
      EXPECT_LE(took, 10 * by_id) << took * 1000 / reps << " ms against " << by_id * 1000 / reps
                                  << " ms";
    }
  }
}

// Strings and escapes hold any character: NUL reads as U+FFFD, control characters and U+FFFE
// match themselves (XPath literals cannot hold them), and a message quotes a NUL as an escape.
TEST(CssSelect, StringsAndEscapesHoldAnyCharacter) {
  const std::string html = testing::control_characters_page();
  // Built by count because a plain "\0" literal would convert to an empty string.
  const std::string nul(1, '\0');
  // The space after an escape ends it and is not part of the value: 'a\0 b' is three characters,
  // the middle one U+FFFD. "\2x" needs none, as x is no hexadecimal digit. The expected "\x01id"
  // is itself an id that holds a control character.
  const std::vector<SelectorIds> cases = {
      {"[title=\"a" + nul + "b\"]", {"n1", "n2", "n3"}},
      {"[title='a\\0 b']", {"n1", "n2", "n3"}},
      {"p[title^=a" + nul + "]", {"n1", "n2", "n3"}},
      {"[title=\"a\\1 b\"]", {"c1", "c2", "r1"}},
      {"[title=\"a\x01"
       "b\"]",
       {"c1", "c2", "r1"}},
      {"[title=\"a\\1 B\" i]", {"c1", "c2", "r1"}},
      {"[title~=\"a\\1 b\"]", {"c1", "c2", "r1"}},
      {"[data-v$=\\1f]", {"c1", "c2", "r1"}},
      {"[data-v=\"\\1f\\1f\"]", {"c1"}},
      {".\\b x", {"c1", "r1"}},
      {"#\\1 id", {"\x01id"}},
      {"[title='a\\1\\2\\3\\'\"b']", {"\x01id"}},
      {"[title=\"a\\fffe b\"]", {"c4", "r2"}},
      {"[title=\"a\\80 b\"]", {"r3"}},
      {"[data-v=\"x\x7fy\"]", {"c5", "r2"}},
      {"[type=\\2x]", {"c6"}},
      {"[title=\"a\rb\"]", {}},  // a line break in a string: refused
  };
  for (const auto& [selector, ids] : cases) {
    SCOPED_TRACE(quoted_text(selector));
    // The refused case is told apart by its carriage return and not by its empty id list, which
    // would equally describe a valid selector that matches nothing.
    if (selector.find('\r') != std::string::npos) {
      EXPECT_THROW(CssSelector{selector}, CssSelectorError);
      continue;
    }
    EXPECT_EQ(ids_of(MarkupReader::_extract_by_css(html, selector, "id", true)), ids);
  }
  // The language tag is compared as written, control character included; this is one of the named
  // differences from Chromium in the browser test.
  EXPECT_EQ(MarkupReader::_extract_by_css(html, "p:lang(\\1 x)", "id", true),
            Json::array({"c1", "r3"}));
  try {
    // The refusal comes from ":hover"; the NUL only has to survive the quoting. what() is a C
    // string, so a raw NUL would cut the message there, and finding "b']:hover" after the escape
    // shows that it goes on.
    CssSelector("p[title='a" + nul + "b']:hover");
    ADD_FAILURE() << "no error";
  } catch (const CssSelectorError& e) {
    EXPECT_NE(std::string(e.what()).find("a\\x00b']:hover"), std::string::npos) << e.what();
  }
}

// Chains longer than the bound are refused when parsed, quoting their start; within it,
// any shape evaluates, as do compounds of thousands of simple selectors.
TEST(CssSelect, ChainsHaveABoundAndEvaluateWithinIt) {
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // The bound applies to the whole selector, not to one chain. "p, " 256 times plus "p" is 257
  // chains of one compound each and is refused. 257 times ":not(.x)" is a single compound outside,
  // with 257 more inside the brackets. In the last case no chain on its own is longer than 256,
  // but the levels add up.
  for (const std::string& selector :
       {repeat("a ", 5000), repeat("a > ", 256) + "b", repeat("p, ", 256) + "p",
        "li:is(" + repeat("p, ", 300) + "p)", repeat(":not(.x)", 257),
        repeat(":is(a ", 20) + repeat("b ", 237) + "c" + repeat(")", 20)}) {
    SCOPED_TRACE(selector.substr(0, 30));
    const std::string message = refusal_quoting_start(selector);
    EXPECT_NE(message.find("more than 256 compound selectors"), std::string::npos) << message;
  }
  // 300 open divs, each with a p and a b before the next level, so that child, descendant and
  // sibling steps all have candidates.
  std::string page = "<div id=top>";
  for (int i = 0; i < 300; ++i) page += "<div class=c><p class=c>x</p><b>y</b>";
  const std::string shapes[] = {" ", " > ", " ~ ", " + "};
  // Together with the 255 steps below this is exactly 256 compounds, the largest number allowed.
  // The combinator changes with i % 4 and the compound with i % 3, so all twelve pairs occur; it
  // begins "html > div ~ .c + *".
  std::string chain = "html";
  for (int i = 1; i < 256; ++i)
    chain += shapes[i % 4] + (i % 3 == 0 ? "*" : i % 3 == 1 ? "div" : ".c");
  std::string nested = "b";
  // The first turn gives ":is(div b, p ~ b)" and each later one wraps the result again, up to 31
  // levels. A turn adds four compounds, 125 in the end, so this tests depth and not the chain
  // bound.
  for (int i = 0; i < 31; ++i) nested = ":is(div" + shapes[i % 4] + nested + ", p ~ b)";
  // The ":not(.x)" row is at the bound as well: 255 inside the brackets and the one that carries
  // them make 256. So is "b:is(...)", with 255 in the list.
  for (const std::string& selector :
       {chain, nested, repeat(":not(.x)", 255), "b:is(" + repeat("p ~ ", 254) + "b)",
        "div:has(" + repeat("> div ", 254) + ")"}) {
    SCOPED_TRACE(selector.substr(0, 60));
    // Only the evaluation counts here; what is selected is left unchecked.
    EXPECT_NO_THROW(MarkupReader::_extract_by_css(page, selector, "text", true));
  }
  // One compound of 6,000 classes: deeper than libxml2 evaluates operators one inside another.
  EXPECT_EQ(MarkupReader::_extract_by_css("<div class=c></div><div class=c></div><p class=c>",
                                          "div" + repeat(".c", 6000), "class", true)
                .size(),
            2u);
}

// Selectors built from every construct, with strings of any character, evaluate, or are refused
// when parsed.
TEST(CssSelect, GeneratedSelectorsCompileAndEvaluate) {
  std::mt19937 rng(20260215);
  // Picks one of the strings with a nearly equal chance; an empty string among them means "leave
  // this part out".
  auto pick = [&](std::initializer_list<const char*> items) {
    return std::string(items.begin()[rng() % items.size()]);
  };
  auto text = [&] {
    // Raw characters and escapes are mixed on purpose. The escapes carry their closing space, or a
    // following "a" would be taken as another digit. A backslash before a newline continues the
    // string and adds nothing, while a bare double quote ends the value early, since the caller
    // wraps it in double quotes; such selectors may be refused.
    static const std::string chars[] = {"a",
                                        "B",
                                        " ",
                                        "'",
                                        "\"",
                                        "\\\\",
                                        "\\0 ",
                                        "\\1 ",
                                        "\\b ",
                                        "\\fffe ",
                                        "\x01",
                                        "\x1f",
                                        "\t",
                                        "é",
                                        std::string(1, '\0'),
                                        "\xEF\xBF\xBF",
                                        "\\\n"};
    std::string out;
    for (std::size_t n = rng() % 5; n > 0; --n) out += chars[rng() % std::size(chars)];
    return out;
  };
  // Declared before compound because the two call each other. compound holds it by reference, so
  // it must be assigned, as it is below, before the first call.
  std::function<std::string(int)> complex;
  auto compound = [&](int depth) {
    std::string out = pick({"", "*", "div", "p", "li", "b"});
    // Without a type name at least one further part is drawn. The result can still be empty, as
    // the cases that nest add nothing at depth 0; the parser then refuses the selector and the
    // round is skipped.
    for (std::size_t n = rng() % 3 + (out.empty() ? 1 : 0); n > 0; --n) {
      switch (rng() % 9) {
        case 0:
          out += pick({".c", ".x", "#top", ".\\1 c"});
          break;
        case 1:
          out += "[" + pick({"title", "class", "id"}) + pick({"=", "~=", "|=", "^=", "$=", "*="}) +
                 "\"" + text() + "\"" + pick({"", " i", " s"}) + "]";
          break;
        case 2:
          out += pick({":first-child", ":last-of-type", ":empty", ":root", ":only-child"});
          break;
        case 3:
          // Each nested selector gets a depth one lower, which is what ends the recursion.
          out += ":nth-child(" + pick({"2n+1", "odd", "-n+3", "3"}) +
                 (depth > 0 ? " of " + complex(depth - 1) : "") + ")";
          break;
        case 4:
          if (depth > 0) out += ":not(" + complex(depth - 1) + ")";
          break;
        case 5:
          if (depth > 0) out += ":is(" + complex(depth - 1) + ", " + complex(depth - 1) + ")";
          break;
        case 6:
          // The argument is built at depth 0, where no further :has() can be drawn: one inside
          // another is refused.
          if (depth > 0) out += ":has(" + pick({"", "> ", "+ ", "~ "}) + complex(0) + ")";
          break;
        case 7:
          out += ":lang(" + pick({"en", "\\1 x"}) + ")";
          break;
        default:
          out += ".c";
      }
    }
    return out;
  };
  // One to five compounds at the same depth. The newline among the combinators is white space and
  // so means descendant.
  complex = [&](int depth) {
    std::string out = compound(depth);
    for (std::size_t n = rng() % 5; n > 0; --n) {
      out += pick({" ", " > ", " + ", " ~ ", "\n"}) + compound(depth);
    }
    return out;
  };
  html::QueryContext ctx;
  html::Page page(ctx, testing::nested_page(12) + testing::control_characters_page());
  int parsed = 0;
  for (int round = 0; round < 1500; ++round) {
    // Depth 2 at the top. Every third round adds a second selector of depth 1, so that lists are
    // covered too.
    std::string selector = complex(2);
    if (round % 3 == 0) selector += ", " + complex(1);
    // Held outside the try so that translation and evaluation are judged apart: a CssSelectorError
    // is acceptable above, but once the selector has been accepted even that exception is a
    // failure.
    std::optional<html::Query> query;
    try {
      query.emplace(html::Query::css(ctx, selector));
    } catch (const CssSelectorError&) {
      continue;
    }
    ++parsed;
    EXPECT_NO_THROW(page.positions(ctx, *query)) << quoted_text(selector);
  }
  // More than 1,000 of the 1,500 must get through, otherwise a generator that produced mostly
  // refused text would leave the evaluation hardly tested.
  EXPECT_GT(parsed, 1000);
}

}  // namespace
}  // namespace gleanstack::parser
