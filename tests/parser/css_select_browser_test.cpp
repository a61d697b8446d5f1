// Chromium's querySelectorAll and the rule-table parser, on the same pages, select the same
// elements: the tree is the one the browser builds and the selectors mean what they mean there.
#include <gtest/gtest.h>

#include <map>

#include "gleanstack/browser/devtools_driver.h"
#include "gleanstack/core/values.h"
#include "gleanstack/parser/css_select.h"
#include "gleanstack/parser/html_tree.h"
#include "gleanstack/parser/markup_reader.h"
#include "tests/parser/parser_pages.h"
#include "tests/parser/selector_cases.h"
#include "tests/support/chromium.h"
#include "tests/support/http_server.h"
#include "tests/support/paths.h"
#include "tests/support/temp_dir.h"

namespace gleanstack::parser {
namespace {

using namespace std::string_literals;

// Where the parser and Chromium part, and why.
enum class Difference {
  kRefused,   // Chromium accepts the selector, the parser refuses it
  kAccepted,  // Chromium refuses it, the parser accepts it
  kSelects,   // both accept it and select different elements
};
// The key is the selector's exact text and holds on each page that lists it, so a selector tried
// on two pages must differ in the same way on both. The test starts from its own selectors and
// looks them up here, so an entry whose text matches no selector in the table is never checked.
// The string beside the kind goes into the failure message.
const std::map<std::string, std::pair<Difference, std::string>>& named_differences() {
  // Built on the first call and kept. The test compares find() from one call with end() from
  // another, which is valid only because both calls return the same map.
  static const std::map<std::string, std::pair<Difference, std::string>> differences = {
      {"a:hover", {Difference::kRefused, "pointer state exists only on a live page"}},
      {":focus", {Difference::kRefused, "focus exists only on a live page"}},
      {"a:visited", {Difference::kRefused, "history exists only in a live browser"}},
      {"input::placeholder",
       {Difference::kRefused, "pseudo-elements select no element; a rule reading one is refused"}},
      {"p::before",
       {Difference::kRefused, "pseudo-elements select no element; a rule reading one is refused"}},
      {":dir(ltr)",
       {Difference::kRefused, "direction needs the bidirectional algorithm; not supported"}},
      {":default", {Difference::kRefused, "not supported"}},
      {":defined", {Difference::kRefused, "custom element definitions need the page's scripts"}},
      {"[data-x='A-B C' s]",
       {Difference::kAccepted, "the \"s\" flag of Selectors 4, which Chromium lacks"}},
      {"[data-x='a-b c' S]",
       {Difference::kAccepted, "the \"s\" flag of Selectors 4, which Chromium lacks"}},
      {"[type=text s]",
       {Difference::kAccepted, "the \"s\" flag of Selectors 4, which Chromium lacks"}},
      {"p:lang(\\1 x)",
       {Difference::kSelects,
        "Chromium's :lang() matches well-formed language tags only, and a tag that holds a "
        "control character is none; here the tag is compared as written"}},
      {"[xml\\:lang]",
       {Difference::kSelects,
        "attributes in the XML namespace (on SVG and MathML) are stored under their qualified "
        "name, so the escaped name matches them too"}},
  };
  return differences;
}

// Chromium fetches the page over HTTP while the parser is handed the text directly, so the
// comparison means something only while both get the same bytes.
struct PageSelectors {
  // Must start with a slash: for a fixture page the test drops the first character and looks up
  // the rest below the fixture directory, so "/parser/tables.html" is read from parser/tables.html
  // there.
  std::string path;  // served path
  std::vector<std::string> selectors;
  // Being empty is what marks a fixture page: SetUp then registers no handler and the test reads
  // the file. A generated page must therefore hold some text, or it would be looked for on disk.
  std::string html = {};  // the page, when generated rather than read from the fixtures
};

// The first row is put together from two lists, the others are written out. A selector that
// appears twice in a row does no harm, because Chromium's answers are keyed by selector and both
// look up the same one.
std::vector<PageSelectors> selector_table() {
  PageSelectors selectors{"/parser/selectors.html", {}};
  // css_select_test.cpp checks these selectors against ids written by hand. Running them on the
  // same page here checks them against Chromium as well.
  for (const auto& c : testing::selector_cases()) selectors.selectors.push_back(c.selector);
  // Some of these turn on how CSS reads a list or an escape. :is() and :where() take a forgiving
  // list, so an unknown item is dropped and an empty list is valid, while :not() and :has() need a
  // valid argument. One space after a hexadecimal escape belongs to the escape: "d\69 v" is the
  // name "div" and "#\31 x" the id "1x", but "di\a0 v" holds a no-break space inside the name,
  // which is not a combinator.
  for (const char* s : {":is(p, span).tag",
                        ":where(#d1, #d2) > *",
                        ":is(p, :bogus(x), 12)",
                        ":is()",
                        ":where()",
                        ":not(p, span, li, div, a)",
                        "div:has(> em)",
                        "div:has(+ ul)",
                        "p:has(~ a[href])",
                        "ul:has(> li:nth-child(7))",
                        "ul:has(li + li)",
                        "section:has(i)",
                        "div:not(:has(p))",
                        ":has(> #s1)",
                        "li:nth-child(2 of :not(#l1))",
                        "li:nth-last-child(odd of li)",
                        "p:nth-child(n+2 of .item)",
                        "[data-x='A-B C' i]",
                        "[data-x='A-B C' s]",
                        "[data-x='a-b c' S]",
                        "[title='hello world' i]",
                        "[class~=HOT i]",
                        "[lang|=EN i]",
                        "[data-role=LIST i]",
                        "d\\69 v",
                        "#\\31 x",
                        "*|p",
                        "|p",
                        "*|*:root",
                        "[*|data-role]",
                        ":scope",
                        ":scope > body",
                        "body :scope",
                        ":root > head",
                        ":is(#d1 p, #d2 b)",
                        ":where(p) + span",
                        "em:only-of-type",
                        "b:last-of-type",
                        ":nth-of-type(2n of p)",
                        "a:hover",
                        ":focus",
                        "a:visited",
                        "p::before",
                        ":dir(ltr)",
                        ":defined",
                        "svg|rect",
                        ":has()",
                        ":not()",
                        "p:has(:has(span))",
                        "di\\a0 v",
                        "[h\\a0 ref]"}) {
    // The loop goes over C strings, and a std::string built from one stops at its first NUL. A
    // selector that holds a raw NUL needs an "s" literal, as on the control characters page below.
    selectors.selectors.push_back(s);
  }
  return {
      selectors,
      {"/parser/tables.html",
       {"table > tbody > tr",
        "tr:nth-child(2) td",
        "table > tr",
        "tbody",
        "#plain tr",
        "#plain > tbody > tr.row:nth-child(odd)",
        "td[data-price]",
        "thead + tbody",
        "#headed > tbody",
        "#headed tbody:nth-of-type(2)",
        "caption ~ colgroup",
        "col:first-child",
        "tfoot td",
        "table table td",
        "td:has(table)",
        "tr:has(> td[colspan])",
        "table > p",
        "body > p",
        "#fostered + table",
        "p + table",
        "#loose tr",
        "tr:last-child",
        "th:only-of-type",
        "tr > :first-child",
        "td:nth-last-child(1)",
        "table:not(:has(thead))",
        "td:empty",
        "tbody:first-of-type > tr:first-child > *"}},
      {"/parser/forms.html",
       {":checked",
        "input:checked",
        "option:checked",
        ":disabled",
        ":enabled",
        "input:enabled",
        "fieldset:disabled",
        "button:enabled",
        "option:disabled",
        "optgroup:enabled",
        "[type=text]",
        "[type=TEXT]",
        "[type=text s]",
        "input[type=checkbox i]",
        "[method=get]",
        "a[type='text/html']",
        ":required",
        ":optional",
        "input:not(:checked)",
        "#f1 :checked",
        "#f2 :checked",
        "select:has(option:checked)",
        "select:has(> option:disabled)",
        "fieldset :disabled",
        "legend :enabled",
        ":any-link",
        ":link",
        "area:any-link",
        "[disabled]",
        "div:disabled",
        "select[multiple]",
        "select:not([multiple]) option:checked",
        "datalist option:checked",
        "input:checked + input",
        "[name=size]:checked",
        ":is(input, select):required",
        "input:enabled:not([type=hidden])",
        "form > :disabled",
        ":checked:disabled",
        "input::placeholder",
        ":default"}},
      {"/parser/lang.html",
       {":lang(en)",      ":lang(en-US)",      ":lang(fr)",      "p:lang(fr)",
        ":lang(fr-CA)",   ":lang(de)",         ":lang(de-AT)",   ":lang(zh)",
        ":lang(zh-Hant)", ":lang(zh-Hans)",    ":lang(english)", ":lang(e)",
        "p:lang(en)",     ":lang(ja)",         ":lang(es)",      "[lang]",
        "[lang=fr]",      "[lang=FR]",         "[lang|=fr]",     "[lang|=de i]",
        "[lang='']",      "[dir=RTL]",         "[xml\\:lang]",   "svg text",
        ":lang(\"fr\")",  "div:not(:lang(fr))"}},
      {"/parser/paragraphs.html",
       {"p",
        "div > p",
        "body > p",
        "p + div",
        "p:empty",
        "ul + p",
        "p ~ table",
        "li:last-child",
        "dt + dd",
        "dd:nth-of-type(2)",
        "b i",
        "i:not(b i)",
        "p > b",
        "p > i",
        "blockquote p",
        "section > p:last-child",
        "p:has(> span)",
        "h2",
        "p + h2",
        "pre",
        "address p",
        "a",
        "p a",
        "p:has(> a)",
        "p:only-child",
        "p.intro",
        ":is(h2, pre)",
        "body > *:nth-child(3n)"}},
      {"/cards.html",
       {".card", ".card > h3.name", ".card .price", "footer .copy", "#list > .card",
        ".card:nth-child(1)", ".badge", ".card .card .card .name", ".card:has(> footer)",
        "div:empty", "h3 > a[href$='0']", "body footer", ".card[data-i='400'] > .price",
        ":not(.card) > .card"},
       testing::unclosed_cards_page(400)},
      {"/flat.html",
       {"li ~ li",
        "li + li",
        "li.c ~ li",
        "li.c + li",
        "li.c ~ li.d",
        "li + li.c ~ li.d",
        "li.c + li + li.d",
        "li.d ~ li.c ~ li.d",
        "li.c ~ li.c ~ li.c",
        "ul > li.c ~ li:not(.c)",
        "li.d ~ p",
        "p ~ li.c + li",
        "p + li ~ li.d",
        "#i5 ~ li.c",
        "#i5 + li ~ p.c",
        "li:not(li ~ li)",
        "li:not(li.d + li)",
        ":is(li.c ~ li.d, p + li)",
        "li:has(~ li.c)",
        "li:has(+ li.c)",
        "li:has(+ li + li.d)",
        "li:has(~ p)",
        "p:has(~ li.c)",
        "li.c:has(+ p)",
        "li:nth-child(2n+1 of .c)",
        "li:nth-last-child(3n of .d)",
        ":nth-child(2n+1 of .c, .d) ~ p",
        "body > ul > li.d ~ li.c"},
       testing::flat_list_page(1000)},
      {"/nested.html",
       {"div div",
        "div div div",
        "div div div div",
        ".k0 .k1 .k2",
        ".k0 .k1 .k2 .s",
        ".k0 > .k1 div",
        ".k0 .k1 > .k2",
        ".k0 > .k1 > .k2 > span",
        "div.k1 section p",
        "section p.c",
        "div > section + div span",
        "div > span + section ~ div > span",
        "section ~ div .s",
        ".k2 ~ p",
        "div.k0 > span.s ~ div > p.t1",
        "body > div > div > div",
        "body div.k2 p.t0",
        ".k1 > :not(.k0) .c",
        "div:has(div div)",
        "div:has(> section p.c)",
        ":has(+ div .k2)",
        "section:has(~ div > section)",
        "span:has(+ section)",
        "div:has(+ p.t1)",
        "p:nth-child(2n+1 of .c, .t0)",
        "div:nth-child(2n+1 of .k1)",
        ":is(.k0 .k2, .k1 > .k0) > span",
        "div:not(.k0 div)"},
       testing::nested_page(150)},
      {"/repeated.html",
       {".b",
        "[class]",
        "[class=b]",
        "#k",
        "[id]",
        "[href]",
        "[href='/f.pdf']",
        "[value=v1]",
        "option[selected]",
        "[title]",
        "[title='']",
        "[a]",
        "[b]",
        "[ab]",
        "[ab=x]",
        "[titleclass]",
        "[selectedvalue]",
        "[downloadhref]",
        "p[title] + p[class]",
        "svg[viewBox]",
        "svg[viewBox=\"0 0 1 1\"]"},
       testing::repeated_attributes_page()},
      {"/comments.html",
       {"p/**/.b",
        "p/**/p",
        "p /**/.b",
        "p/**/ .b",
        "div/**/ p",
        "p./**/b",
        "p:/**/first-child",
        "p[/**/title]",
        "p[title/**/=/**/t]",
        "p[title~/**/=t]",
        "*|/**/p",
        "*/**/|p",
        "/**/p/**/",
        "p/**/#a",
        "p#/**/a",
        "p/**/*",
        "p.b/**/.x",
        "div>/**/p",
        "div/**/>p",
        "p/**/,span",
        "p/**/~/**/span",
        ":is(p/**/.b)",
        ":is(p/**/p, span)",
        "d/**/iv",
        "p:not(/**/.b/**/)",
        "p:not/**/(.b)",
        "p:nth-child(2n/**/+1)",
        "p:nth-child(2/**/n)",
        "p:nth-child(n+1/**/of .b)",
        "p[title=t/**/i]"},
       "<div id=d class=x><p id=a class=b title=t>1</p><p id=c class=\"b x\">2</p>"
       "<span id=s></span></div>"},
      {"/chains.html",
       {"li.c1 ~ li", "li.z ~ li", "li:nth-child(2n+1 of .c)", "li:nth-last-child(2n+1 of .c)",
        "li:has(~ li.z)", "li:has(~ li.c1)", "x + p ~ p + p ~ p",
        "x + p ~ p + p ~ p + p ~ p + p ~ p", "p:has(~ p ~ p ~ x)", "p:has(~ p ~ p ~ b)",
        "div:has(div div div x) p", "div:has(div div div b) p", "body div > div div",
        "li:nth-of-type(3n+2)", "p:nth-last-of-type(2)"},
       testing::chains_page()},
      // Repeated attributes, empty end tags and later <body> tags.
      {"/misread-end-tag.html",
       {"a[href]", "a.c", "[class=c]", "my-widget", "[data-x]", "div > my-widget[b]"},
       "<div></><a href=\"/q\" class=c>l</a></div>"
       "<div></><my-widget data-x=1>t</my-widget></div>"
       "<div></></><my-widget a a b>t</my-widget></div>"},
      {"/misread-table.html",
       {"table > input", "body > input", "input[type=hidden]", "[atype]"},
       "<table><input a a type=hidden></table>"},
      {"/misread-math.html",
       {"annotation-xml > div", "math + div", "[aencoding]"},
       "<math><annotation-xml a a encoding=\"text/html\"><div>d</div></annotation-xml></math>"},
      {"/misread-svg.html",
       {"svg + font", "svg > font", "font[color]", "[acolor]"},
       "<svg><font a a color=red>f</font></svg>"},
      {"/misread-body.html",
       {"body[b]", "body[ab]", "html[z]", "div div div"},
       std::string("<html x=1><body a=1 ab=2>") +
           [] {
             // The page opens its body with a=1 and ab=2, goes 300 divs deep, and only then meets
             // a second body tag and a second html tag. HTML parsing makes no new elements of
             // these; it copies onto the existing ones the attributes they lack. So body gains b
             // and keeps its own a, html gains y and z, and "body[b]" and "html[z]" each have one
             // element to find.
             std::string deep;
             // With 300 levels "div div div" selects 298 elements, since the two outermost divs
             // have fewer than two div ancestors. A tree that lost or closed levels at the late
             // tags would give other positions.
             for (int i = 0; i < 300; ++i) deep += "<div>";
             return deep;
           }() +
           "x<body a a b><html y y z=2>"},
      {"/misread-inside-tags.html",
       {"b[b]", "b[\\<body=a]", "p[a][b]", "p[ab]", "a[u]", "a[o]", "body[d]", "body[b]",
        "i[\\fffd]", "i[i]", "[\\fffd i]", "font[color] > script + b[c]", "b[ac]"},
       "<b a <body = a a b>x</b><p x=1 <body = a a b>y</p><a b b=<html/o a a U>l</a>"
       "<div><!DOCTYPE x <body a a b><body c c d></div><i \xF3\xB0 \x81 I>z</i>"
       "<math><font a a color><script><m/< </script><b a a c>"},
      {"/misread-frameset.html",
       {"frameset", "body", "math", "font"},
       "<math><font a a color><frameset>"},
      {"/cdata-table.html",
       {"svg + table", "svg > *", "svg p", "td math", "math > *", "table table", "td > table"},
       "<table><svg><foreignObject></><![CDATA[>]]>x<p>y</p></foreignObject></svg><tr><td>z"
       "</table><table><tr><td><math><mi><![CDATA[a]]>b</mi></math><table><math><mtext>"
       "<![CDATA[c]]> </mtext></math></table></table>"},
      {"/controls.html",
       {"[title=\"a\0b\"]"s,
        "[title=\"a\\0 b\"]",
        "[title=\"a\\0b\"]",
        "[title='a\\fffd b']",
        "[title^=\"a\0\"]"s,
        "[title=\"a\\1 b\"]",
        "[title=\"a\x01"
        "b\"]",
        "[title='a\\1 b' i]",
        "[title*=\"\\1\"]",
        "[title|=\"a\\1 b\"]",
        "[data-v=\"\\1f\\1f\"]",
        "[data-v$=\"\\1f\"]",
        "[data-v~=\"\\1f\"]",
        "[data-v=\"x\\7f y\"]",
        "[title=\"a\\9 b\"]",
        "[title=\"a\\fffe b\"]",
        "[type=\"\\2x\"]",
        "[type=\"\\2x\" i]",
        "[title='a\\1\\2\\3\\'\"b']",
        ".\\b x",
        "p.\\b x.y",
        "p:lang(\\1 x)",
        "#\\1 id",
        "p:not([title=\"a\\1 b\"])",
        "[title=\"a\rb\"]",
        "[title=\"a\\\r\nb\"]"},
       testing::control_characters_page()},
  };
}

// Each test gets its own server and its own driver. The order in SetUp matters: pages are
// registered, the server starts, then the driver starts, so that a navigation finds its page
// ready.
class CssSelectBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    GLEANSTACK_REQUIRE_CHROMIUM();
    for (const PageSelectors& page : table_) {
      if (page.html.empty()) continue;
      // The handler keeps a reference to the row, not a copy, and runs later, when Chromium asks
      // for the page. That works because the rows sit in table_, which is const and outlives the
      // server.
      server_.server().Get(page.path, [&page](const httplib::Request&, httplib::Response& res) {
        // The charset is stated so that Chromium decodes the bytes as UTF-8 instead of guessing.
        // This shows on the page with broken bytes in a tag: F3 B0, cut short by a space, decodes
        // to a single U+FFFD, which becomes an attribute name that "i[\fffd]" finds. In "[\fffd
        // i]" the space ends the escape, so the name sought there is U+FFFD followed by "i".
        res.set_content(page.html, "text/html; charset=utf-8");
      });
    }
    // Started only after the loop, so no request can come in before its page has a handler.
    server_.start();
    driver_ = std::make_unique<browser::DevtoolsDriver>(
        gleanstack::testing::shared_chromium().endpoint());
    driver_->start();
  }
  void TearDown() override {
    // gtest calls TearDown even when SetUp ended early by a skip or a fatal failure, and driver_
    // is then still null.
    if (driver_) driver_->close();
    server_.stop();
  }

  // Per selector, the positions of the selected elements among all elements of the page, or
  // null when querySelectorAll throws.
  Json browser_positions(const std::vector<std::string>& selectors) {
    // The script numbers the page's elements in document order and turns each selected element
    // into its number, because nodes themselves cannot leave the browser. On a page of html, head,
    // body and one p, the selector "p" gives [3]. The selectors go in as a JSON array, which is
    // also a valid JavaScript array, so quotes and control characters in them need no further
    // escaping. The try sits inside the loop: one refused selector becomes null and the rest still
    // get their answers. Null and the empty array must stay apart, as the second means "valid,
    // selects nothing".
    const std::string script =
        "(() => { const all = new Map(Array.from(document.getElementsByTagName('*'), (e, i) => "
        "[e, i])); const out = {}; for (const s of " +
        Json(selectors).dump() +
        ") { try { out[s] = Array.from(document.querySelectorAll(s), e => all.get(e)); } "
        "catch (e) { out[s] = null; } } return JSON.stringify(out); })()";
    // All answers for the page come back as one JSON string, so a page costs one evaluation
    // however many selectors it has.
    const Json result = driver_->eval_js(script);
    return parse_json_lenient(result.get<std::string>());
  }

  // Declared before server_ so that it is destroyed after it: the handlers hold references into
  // these rows.
  const std::vector<PageSelectors> table_ = selector_table();
  gleanstack::testing::TestServer server_;
  std::unique_ptr<browser::DevtoolsDriver> driver_;
};

// For each page Chromium answers all selectors first; then the parser builds its own tree from the
// same text and each selector is compared by element positions. Equal positions therefore need
// both an equal tree and an equal reading of the selector: an extra or missing element shifts the
// numbers of those after it.
TEST_F(CssSelectBrowser, SelectionsMatchQuerySelectorAll) {
  std::size_t compared = 0;
  std::size_t total = 0;
  for (const PageSelectors& page : table_) {
    const std::string html = !page.html.empty()
                                 ? page.html
                                 : gleanstack::testing::read_file(
                                       gleanstack::testing::fixtures_dir() / page.path.substr(1));
    driver_->goto_url(server_.url(page.path), "load");
    // Asked after the navigation, since the script runs in whatever document is then loaded.
    const Json browser = browser_positions(page.selectors);
    // One context and one tree serve all selectors of the page; each query is made in the same
    // context that built the tree.
    html::QueryContext ctx;
    html::Page tree(ctx, html);
    for (const std::string& selector : page.selectors) {
      // The selector is shown through quoted_text() because some contain NUL or control
      // characters, which would garble the trace.
      SCOPED_TRACE(page.path + "  " + quoted_text(selector));
      ++total;
      // at() throws when the key is absent, so a selector whose text changed on its way through
      // the browser fails the test instead of being taken for a refusal.
      const Json& theirs = browser.at(selector);
      // No value means that the parser refused the selector, an empty vector that it accepted it
      // and found nothing. This mirrors null and [] on Chromium's side.
      std::optional<std::vector<long>> ours;
      std::string error;
      try {
        // Translation and selection are both inside the try, but only CssSelectorError counts as a
        // refusal; another exception ends the test as a failure.
        ours = tree.positions(ctx, html::Query::css(ctx, selector));
      } catch (const CssSelectorError& e) {
        error = e.what();
      }
      // Named differences come before the ordinary comparison, which they would fail by
      // definition.
      const auto named = named_differences().find(selector);
      if (named != named_differences().end()) {
        const Difference kind = named->second.first;
        const std::string why = "named difference (" + named->second.second + ") ";
        if (kind == Difference::kRefused) {
          // The difference is asserted, not merely tolerated. Once the parser accepts the
          // selector, or Chromium starts to refuse it, this fails and the entry has to go.
          EXPECT_TRUE(!ours && !theirs.is_null()) << why << "no longer holds";
        } else if (kind == Difference::kAccepted) {
          EXPECT_TRUE(ours && theirs.is_null()) << why << "no longer holds";
        } else {
          // Both sides must accept the selector and the position lists must still be unequal; a
          // page on which they happen to agree fails here.
          EXPECT_TRUE(ours && !theirs.is_null() && Json(*ours) != theirs)
              << why << "no longer holds";
        }
        // Named differences count towards total but not towards compared.
        continue;
      }
      if (theirs.is_null()) {
        // Ours must be refused too. Even an empty selection fails, because a rule with a selector
        // that means nothing should be reported and not quietly find nothing.
        EXPECT_FALSE(ours) << "Chromium refuses the selector; ours selects";
        continue;
      }
      // A fatal check, since the next line dereferences ours. It ends the whole test at the first
      // such selector and prints the parser's own message.
      ASSERT_TRUE(ours) << error;
      // Order and repeats count as well: querySelectorAll gives document order with each element
      // once, so positions() has to do the same.
      EXPECT_EQ(Json(*ours), theirs);
      ++compared;
    }
  }
  // These floors keep the test from passing on nothing. With an emptied table, or with selectors
  // that both sides refuse, the loops above would report no failure.
  EXPECT_GE(total, 150u);
  EXPECT_GE(compared, 150u);
}

}  // namespace
}  // namespace gleanstack::parser
