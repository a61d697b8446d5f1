// The rule-table parser: a fixture page's rule table, the engines' value reading, regular
// expressions, address resolution, cuts, hooks, de-duplication and argument checks.
#include "gleanstack/parser/markup_reader.h"

#include <gtest/gtest.h>

#include "gleanstack/core/errors.h"
#include "gleanstack/core/regex.h"
#include "gleanstack/core/text.h"
#include "gleanstack/parser/css_select.h"
#include "tests/parser/parser_pages.h"
#include "tests/support/paths.h"
#include "tests/support/temp_dir.h"

namespace gleanstack::parser {
namespace {

// Runs MarkupReader both as a whole, through parse, and step by step, through the underscored
// methods that read one value, resolve an address or drop duplicates. A rule yields a raw value,
// which may then be resolved against the page's address, cut and passed to a hook; finished
// records can be de-duplicated and normalised by a Schema. The helpers here supply markup and wrap
// it as the page object parse expects. The tables of cases put the failing row into the trace,
// since many rows share one assertion.
std::string products_html() {
  return gleanstack::testing::read_file(gleanstack::testing::fixtures_dir() / "parser" /
                                        "products.html");
}

// The default address ends in a file name and not a slash, so "item/1" resolves to /list/item/1
// while "/x" resolves to /x at the root of the host.
Json page(const std::string& html, const std::string& url = "http://shop.test/list/page2") {
  return Json{{"html", html}, {"url", url}};
}

TEST(MarkupReader, RuleTableOfAFixturePage) {
  // The raw string needs the json delimiter because the "total" pattern contains a bracket
  // followed by a quote, which would end a plain one. "total" names no group and yields the digits
  // captured by group 1, whereas "prices" asks for group 0, the whole match. In "generated" a null
  // css counts as unset, so the xpath beside it is used.
  const Json rules = Json::parse(R"json({
    "title": {"css": "title"},
    "heading": {"xpath": "//h1"},
    "links": {"css": "li.product a.name", "attr": "href", "multi": true},
    "images": {"css": "li img", "attr": "src", "multi": true},
    "lazy_image": {"xpath": "//li[2]/img", "attr": "data-src"},
    "og_image": {"css": "meta[property='og:image']", "attr": "content"},
    "skus": {"xpath": "//li[@data-sku]", "attr": "data-sku", "multi": true},
    "total": {"regex": {"pattern": "\"total\":\\s*(\\d+)"}},
    "prices": {"regex": {"pattern": "¥\\s*\\d+", "group": 0}, "multi": true},
    "css_text": {"css": "p.note"},
    "xpath_text": {"xpath": "//p[@class='note']"},
    "names": {"css": "li .name", "multi": true, "trim": 5},
    "missing": {"css": ".nothing"},
    "missing_all": {"xpath": "//nothing", "multi": true},
    "generated": {"css": null, "xpath": "//h1", "attr": "class"},
    "no_selector": {"attr": "text"}
  })json");
  MarkupReader reader(rules);
  const Json records = reader.parse(Json::array({page(products_html())}));
  ASSERT_EQ(records.size(), 1u);
  // The same paragraph reads differently by engine: css strips each piece of text and joins them
  // as "Price:12yuan", xpath keeps the inner spaces. An image without src leaves a null in its
  // list, so the positions still line up with the page. A field with no match is null, or an empty
  // list when multi is set.
  const Json expected = Json::parse(R"({
    "title": "Garden shop — 花园",
    "heading": "Outdoor furniture",
    "links": ["http://shop.test/list/item/1", "http://shop.test/item/2?ref=list",
              "https://other.example.org/c3"],
    "images": ["http://cdn.example.com/a1.jpg", null],
    "lazy_image": "http://shop.test/list/b2.jpg",
    "og_image": "http://shop.test/img/og.png",
    "skus": ["A1", "B2", "C3"],
    "total": "3",
    "prices": ["¥ 120", "¥ 450", "¥ 99"],
    "css_text": "Price:12yuan",
    "xpath_text": "Price:  12  yuan",
    "names": ["Teak ", "Bench", "Paras"],
    "missing": null,
    "missing_all": [],
    "generated": "page-title",
    "no_selector": null
  })");
  EXPECT_EQ(records[0], expected);
  EXPECT_EQ(records[0].dump(), expected.dump());  // keys in rule-table order
}

// A list whose cards each leave a <div> open nests 400 deep: every card is read, and the
// footer after them, as in the browser. A text node past 10 MB stops nothing either.
TEST(MarkupReader, UnclosedCardsAndLongTextsAreReadWhole) {
  const Json rules = Json::parse(R"({
    "names": {"css": ".card > h3.name", "multi": true},
    "links": {"css": ".card h3 > a", "attr": "href", "multi": true},
    "prices": {"xpath": "//div[@class='price']", "multi": true},
    "footer": {"css": "footer .copy"}
  })");
  const Json records = MarkupReader(rules).parse(
      Json::array({page(testing::unclosed_cards_page(400), "http://shop.test/list")}));
  // All 400 cards belong to one page, so they end up as lists inside a single record.
  ASSERT_EQ(records.size(), 1u);
  const Json& r = records[0];
  ASSERT_EQ(r["names"].size(), 400u);
  ASSERT_EQ(r["links"].size(), 400u);
  ASSERT_EQ(r["prices"].size(), 400u);
  // Values come in document order, so entry i belongs to card i + 1, however deep that card is
  // nested. Checking each entry also shows that a card's own price has not been mixed with the
  // prices of the cards nested inside it.
  for (std::size_t i = 0; i < 400; ++i) {
    const std::string n = std::to_string(i + 1);
    EXPECT_EQ(r["names"][i], "Item " + n);
    EXPECT_EQ(r["links"][i], "http://shop.test/item/" + n);
    EXPECT_EQ(r["prices"][i], "¥" + n);
  }
  EXPECT_EQ(r["footer"], "© shop");

  // This lies just over 10,000,000, libxml2's usual limit for one text node. The paragraph after
  // it is read as well, because a parser that stops at the limit would lose what follows.
  const std::string text(10'100'000, 'x');
  const Json big = MarkupReader(Json::parse(R"({"long": {"xpath": "//p[@id='a']"},
                                                "after": {"css": "#b"}})"))
                       .parse(Json::array({page("<p id=a>" + text + "</p><p id=b>after</p>")}));
  EXPECT_EQ(big[0]["long"], text);
  EXPECT_EQ(big[0]["after"], "after");
}

// Bytes that are not UTF-8 are read as the browser decodes them, as U+FFFD, so the record
// dumps as JSON.
TEST(MarkupReader, InvalidUtf8BecomesReplacementCharacters) {
  // Each broken byte is replaced on its own. \xc3 opens a two-byte sequence that "(" cannot
  // continue, so the lead byte becomes U+FFFD and the "(" stays. The bytes sit in a title, a text,
  // an attribute value, an address and a tag name, so that each of these places is covered.
  const std::string html =
      "<html><head><title>Caf\xe9 \xff</title></head><body><p class=\"n\" data-v=\"\xfe\">"
      "x\xc3(y</p><a href=\"/a\xe9\">l</a><div\xff>z</div\xff></body></html>";
  const Json rules = Json::parse(R"({
    "title": {"css": "title"},
    "para": {"xpath": "//p"},
    "value": {"css": "p.n", "attr": "data-v"},
    "inner": {"css": "body", "attr": "inner_html"},
    "link": {"css": "a", "attr": "href"}
  })");
  const Json records = MarkupReader(rules).parse(Json::array({page(html, "http://shop.test/")}));
  ASSERT_EQ(records.size(), 1u);
  std::string dumped;
  // dump throws on strings that are not valid UTF-8, so this line fails if a raw byte got through
  // in any field.
  ASSERT_NO_THROW(dumped = records.dump());
  EXPECT_EQ(records[0]["title"], "Caf\uFFFD \uFFFD");
  EXPECT_EQ(records[0]["para"], "x\uFFFD(y");
  EXPECT_EQ(records[0]["value"], "\uFFFD");
  EXPECT_NE(records[0]["inner"].get<std::string>().find("<div\uFFFD>z</div\uFFFD>"),
            std::string::npos)
      << records[0]["inner"];
}

// Control characters, U+0080 to U+009F and noncharacters stay in texts, values and serialised
// nodes, as the browser keeps them (the HTML tokenizer replaces none of them); characters of
// plane 15 and references to them stay what they are.
TEST(MarkupReader, ControlCharactersAndNoncharactersAreKept) {
  const std::string kept =
      "<p id=a title=\"a\x01|\x0b|\x7f|\xC2\x85|\xEF\xB7\x90|\xEF\xBF\xBF|\xF0\x9F\xBF\xBE\">"
      "\x02t\x1fx</p><p id=b>&#1;\x01</p>";
  // The page spells these characters as UTF-8 bytes and the expectation as code points: C2 85 is
  // U+0085, EF B7 90 is U+FDD0, EF BF BF is U+FFFF and F0 9F BF BE is U+1FFFE.
  EXPECT_EQ(MarkupReader::_extract_by_css(kept, "#a", "title"),
            "a\x01|\x0b|\x7f|\u0085|\uFDD0|\uFFFF|\U0001FFFE");
  EXPECT_EQ(MarkupReader::_extract_by_css(kept, "#a", "text"), "\x02t\x1fx");
  // One of the two comes from the reference &#1; and the other is the raw byte; both give the same
  // character.
  EXPECT_EQ(MarkupReader::_extract_by_xpath(kept, "//p[@id='b']", "text"), "\x01\x01");
  EXPECT_EQ(MarkupReader::_extract_by_xpath(kept, "//p[contains(@title, '\x7f')]", "id"), "a");
  // Serialised, they stay too, in texts and attribute values (addresses among them), raw or by
  // reference.
  const std::string serialised =
      "<div><p title=\"a\x01&#2;b\" class=\"\x0c"
      "c\">t\x1f&#x0b;u<a href=\"/x\x01y\">l</a>"
      "</p>\x0e</div>";
  // The literals are split because a hex escape takes in every hex digit that follows: "\x0c"
  // directly before the letter c would be read as one longer escape. The references &#2; and
  // &#x0b; of the input come out as raw characters.
  const std::string inner =
      "<p title=\"a\x01\x02"
      "b\" class=\"\x0c"
      "c\">t\x1f\x0bu<a href=\"/x\x01y\">l</a></p>\x0e";
  EXPECT_EQ(MarkupReader::_extract_by_css(serialised, "div", "inner_html"), inner);
  EXPECT_EQ(MarkupReader::_extract_by_xpath(serialised, "//div", "outer_html"),
            "<div>" + inner + "</div>");
  EXPECT_EQ(MarkupReader::_extract_by_xpath(serialised, "//p", "outer_html"), inner);  // and tail
  // The page's own characters of plane 16 and their %XX forms stay as written, in texts and names.
  for (const std::string& html :
       {std::string("<p title=\"\xF4\x8F\xBC\x81\x01\">\xF4\x8F\xBC\x82\x02</p>"),
        std::string("<p>a\x01"
                    "b %F4%8F%BC%81 c</p>"),
        std::string("<p data-\xF4\x8F\xBC\x81=\"1\">a\x01</p>")}) {
    SCOPED_TRACE(html);
    // The pages are already written the way the serialiser writes them, with quoted values and
    // closed tags, so each input serves as its own expected output.
    EXPECT_EQ(MarkupReader::_extract_by_css(html, "p", "outer_html"), html);
  }
  EXPECT_EQ(MarkupReader::_extract_by_css("<a href=\"/%F4%8F%BF%A1\x01\">l</a>", "a", "outer_html"),
            "<a href=\"/%F4%8F%BF%A1\x01\">l</a>");
  // The four bytes and the reference spell the same character, U+F0001, so both rounds expect the
  // same result. A control character stands beside it in the value and in the text, so both kinds
  // have to pass through the parser together.
  for (const std::string& plane15 : {std::string("\xF3\xB0\x80\x81"), std::string("&#xF0001;")}) {
    const std::string html = "<p title=\"" + plane15 + "|\x01\">\x02" + plane15 + "</p>";
    EXPECT_TRUE(starts_with(MarkupReader::_extract_by_css(html, "p", "title").get<std::string>(),
                            "\U000F0001|"));
    EXPECT_TRUE(ends_with(MarkupReader::_extract_by_css(html, "p", "text").get<std::string>(),
                          "\U000F0001"));
  }
}

// Of repeated attributes the first is kept and the others dropped, with or without a value, as
// the browser does; no other attribute's name or value changes, whatever rule reads it.
TEST(MarkupReader, RepeatedAttributesKeepTheFirstAndChangeNoOther) {
  const std::string ctl(1, '\x01');
  // An attribute without a value is serialised as an empty one. Names compare without regard to
  // case, so TITLE and title are repeats, and they compare whole, so ab is no repeat of a or b.
  // White space, a line break and a slash all separate attributes. Every row keeps class b and the
  // text x, which the shared checks in the loop rely on.
  const std::vector<std::pair<std::string, std::string>> cases = {
      // tag as written, the element as serialised
      {"<p title=a title class=b id=k>x</p>", "<p title=\"a\" class=\"b\" id=\"k\">x</p>"},
      {"<p TITLE title class=b id=k>x</p>", "<p title=\"\" class=\"b\" id=\"k\">x</p>"},
      {"<p class=b title title href=/h>x</p>", "<p class=\"b\" title=\"\" href=\"/h\">x</p>"},
      {"<p class=b title title value=v id=k>x</p>",
       "<p class=\"b\" title=\"\" value=\"v\" id=\"k\">x</p>"},
      {"<p id=k class=b class>x</p>", "<p id=\"k\" class=\"b\">x</p>"},
      {"<p class=b id=k id id>x</p>", "<p class=\"b\" id=\"k\">x</p>"},
      {"<p title title title class=b>x</p>", "<p title=\"\" class=\"b\">x</p>"},
      {"<p a a b ab=x class=b>x</p>", "<p a=\"\" b=\"\" ab=\"x\" class=\"b\">x</p>"},
      {"<p ab a a b class=b>x</p>", "<p ab=\"\" a=\"\" b=\"\" class=\"b\">x</p>"},
      {"<p title=1 title\nclass=b /title/id=k>x</p>", "<p title=\"1\" class=\"b\" id=\"k\">x</p>"},
      {"<p d=&amp; d class=b>x</p>", "<p d=\"&amp;\" class=\"b\">x</p>"},
      {"<p title=\"a" + ctl + "\" title class=b>x</p>",
       "<p title=\"a" + ctl + "\" class=\"b\">x</p>"},
  };
  // The element is read by serialising it, by class, by attribute presence and by XPath
  // comparison, so a class that was lost or renamed while repeats were dropped shows up in at
  // least one of them.
  for (const auto& [html, serialised] : cases) {
    SCOPED_TRACE(html);
    EXPECT_EQ(MarkupReader::_extract_by_xpath(html, "//p", "outer_html"), serialised);
    EXPECT_EQ(MarkupReader::_extract_by_css(html, ".b", "class"), "b");
    EXPECT_EQ(MarkupReader::_extract_by_css(html, "[class]", "text"), "x");
    EXPECT_EQ(MarkupReader::_extract_by_xpath(html, "//*[@class='b']", "text"), "x");
  }
  // Here value follows the repeated attribute. Dropping the second selected must leave value
  // readable and the first selected in place, which option:checked needs.
  const std::string select = "<select><option selected selected value=v1>x</select>";
  EXPECT_EQ(MarkupReader::_extract_by_css(select, "option", "value"), "v1");
  EXPECT_EQ(MarkupReader::_extract_by_css(select, "option:checked", "value"), "v1");
  const std::string link = "<a download download href=\"/f.pdf\">f</a>";
  EXPECT_EQ(MarkupReader::_extract_by_css(link, "a[href$='.pdf']", "href"), "/f.pdf");
  // SVG names keep their adjustments; a later <body> or <html> adds what it brings.
  EXPECT_EQ(MarkupReader::_extract_by_xpath(
                "<svg viewBox=1 VIEWBOX xlink:href=x xlink:href xlink:title=t></svg>",
                "//*[local-name()='svg']", "outer_html"),
            "<svg viewBox=\"1\" xlink:href=\"x\" xlink:title=\"t\"></svg>");
  // The second <body> tag opens no new element. Its a is already present and keeps the value 1, so
  // c is all it adds.
  EXPECT_EQ(
      MarkupReader::_extract_by_xpath("<body a=1><p>x</p><body a a c=3>", "//body", "outer_html"),
      "<body a=\"1\" c=\"3\"><p>x</p></body>");
  EXPECT_EQ(
      MarkupReader::_extract_by_xpath("<html x=1><body><html y y z=2>", "/html", "outer_html"),
      "<html x=\"1\" y=\"\" z=\"2\"><head></head><body></body></html>");
}

// An XPath rule that names a function, variable or prefix the parser does not know is a
// ValueError that names it, the CSS engine's own functions among them; nothing is printed.
TEST(MarkupReader, XPathRulesNameWhatTheyCannotReachAndPrintNothing) {
  const std::string html = "<ul><li>a</li><li>b</li></ul>";
  // In XPath, "li:nth-child(2)" is a call of nth-child under the prefix li, hence the message
  // about a prefix. The css: rows are refused for their prefix too, so their extreme numbers are
  // not computed. White space before a bracket still makes a call, as "nth-child (2)" shows.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"li:nth-child(2)", "undeclared namespace prefix 'li'"},
      {"//li[css:nth(0, 1e300, 1)]", "undeclared namespace prefix 'css'"},
      {"//li[css:nth(0, -1, -(1073741824 * 1073741824 * 8))]", "undeclared namespace prefix 'css'"},
      {"//x:li", "undeclared namespace prefix 'x'"},
      {"//li[@x:y = 1]", "undeclared namespace prefix 'x'"},
      {"//li[nth-child (2)]", "unknown function 'nth-child()'"},
      {"//li[contains(., 'a') and foo(1)]", "unknown function 'foo()'"},
      {"//li[$v]", "undefined variable '$v'"},
  };
  for (const auto& [expression, why] : refused) {
    SCOPED_TRACE(expression);
    ::testing::internal::CaptureStderr();
    try {
      MarkupReader::_extract_by_xpath(html, expression, "text", true);
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(why), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(expression), std::string::npos) << e.what();
    }
    // This also ends the capture, which has to happen in each round because GoogleTest allows one
    // stderr capture at a time.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
  // An expression that fails when it runs says why.
  ::testing::internal::CaptureStderr();
  try {
    // count() is well formed and names a known function. The missing argument is noticed when the
    // expression runs, so the error takes another path than those above.
    MarkupReader::_extract_by_xpath(html, "//li[count()]", "text", true);
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "XPath expression '//li[count()]' cannot be evaluated: Invalid number of arguments");
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // Operators and node tests that read like names, and names inside strings, are no calls.
  const std::vector<std::pair<std::string, Json>> kept = {
      {"//li[1 div 2 = 0.5 and not(1 mod 2 = 0)]", Json::array({"a", "b"})},
      {"//li[concat('x:y(', 'z') = 'x:y(z']", Json::array({"a", "b"})},
      {"//li[text() = 'b' or comment() or node()/self::processing-instruction()]",
       Json::array({"b"})},
      {"//ul[count(child::li) = 2]/li[last()]", Json::array({"b"})},
  };
  // In the first row 1 div 2 is 0.5 and 1 mod 2 is 1, so the test holds for both items. In the
  // third, neither item has a comment or a processing instruction, so the text alone decides and
  // just b remains.
  for (const auto& [expression, values] : kept) {
    SCOPED_TRACE(expression);
    EXPECT_EQ(MarkupReader::_extract_by_xpath(html, expression, "text", true), values);
  }
}

// One read of one page. attr is text, inner_html, outer_html or the name of an attribute; expected
// is a list when multi is set and a single value or null when it is not.
struct EngineCase {
  std::string engine;  // "css" or "xpath"
  std::string html;
  std::string selector;
  std::string attr;
  bool multi;
  Json expected;
};

TEST(MarkupReader, EnginesReadValuesAsTheirTableSays) {
  // The css engine strips each of the three pieces and joins them without a space, giving
  // "Price:12yuan". The xpath engine joins them first and strips the ends of the result, so the
  // inner spaces survive.
  const std::string priced = "<p class=x>  Price: <b>12</b>  yuan </p>";
  // Here the engines differ on markup. The xpath inner_html leaves out text before the first
  // child, so "a" is missing and an element with text alone gives nothing, and its outer_html
  // takes in the text after the element, the "c". The css engine keeps the first and omits the
  // second.
  const std::string mixed = "<div><p id=m>a<b>x</b>c<i>y</i></p><p id=t>only text</p></div>";
  // The padding is made of no-break and ideographic spaces, so stripping has to know Unicode white
  // space and not just ASCII.
  const std::string padded = "<p>\u00a0\u3000 wide text \u3000\u00a0</p>";
  // A single read takes the first match even if it lacks the attribute: href of the first <a> is
  // null, not "x". attr names are case-sensitive, so "Text" is looked up as an attribute. A bare
  // "p" in XPath starts at the html element, which has no p child. id() splits its argument at
  // white space and returns the elements in document order, so 't  m' gives m, then t. The page's
  // gbk declaration is ignored, because the text handed in is already UTF-8.
  const std::vector<EngineCase> cases = {
      {"css", priced, "p", "text", false, "Price:12yuan"},
      {"xpath", priced, "//p", "text", false, "Price: 12  yuan"},
      {"css", padded, "p", "text", false, "wide text"},
      {"xpath", padded, "//p", "text", false, "wide text"},
      {"xpath", mixed, "//p[@id='m']", "inner_html", false, "<b>x</b>c<i>y</i>"},
      {"xpath", mixed, "//p[@id='t']", "inner_html", false, ""},
      {"xpath", mixed, "//b", "outer_html", false, "<b>x</b>c"},
      {"css", mixed, "b", "outer_html", false, "<b>x</b>"},
      {"css", mixed, "#m", "inner_html", false, "a<b>x</b>c<i>y</i>"},
      {"css", "<p>a &amp; b<!--c--></p>", "p", "inner_html", false, "a &amp; b<!--c-->"},
      {"xpath", "<p>a<!--c-->d<b>e</b></p>", "//p", "inner_html", false, "<!--c-->d<b>e</b>"},
      {"css", mixed, "p", "Text", false, nullptr},
      {"css", "<a>1</a><a href=x>2</a>", "a", "href", false, nullptr},
      {"css", "<a>1</a><a href=x>2</a>", "a", "href", true, Json::array({nullptr, "x"})},
      {"xpath", "<a>1</a><a href=x>2</a>", "//a", "href", true, Json::array({nullptr, "x"})},
      {"css", mixed, "p", "id", true, Json::array({"m", "t"})},
      {"css", mixed, "table", "text", false, nullptr},
      {"xpath", mixed, "//table", "text", true, Json::array()},
      {"xpath", mixed, "string(//table)", "text", false, nullptr},
      {"xpath", mixed, "string(//table)", "text", true, Json::array()},
      {"xpath", mixed, "p", "id", true, Json::array()},  // relative to the root element
      {"xpath", mixed, "body/div/p", "id", true, Json::array({"m", "t"})},
      {"xpath", mixed, "id('t  m')", "id", true, Json::array({"m", "t"})},
      {"xpath", mixed, "id(//p[1]/@id)/b", "text", false, "x"},
      {"css", "", "p", "text", false, nullptr},
      {"css", "   ", "p", "text", true, Json::array()},
      {"css", "<html><head><meta charset='gbk'></head><body><p>中文</p></body></html>", "p", "text",
       false, "中文"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine + " " + c.selector + " " + c.attr + " on " + c.html);
    const Json got = c.engine == "css"
                         ? MarkupReader::_extract_by_css(c.html, c.selector, c.attr, c.multi)
                         : MarkupReader::_extract_by_xpath(c.html, c.selector, c.attr, c.multi);
    EXPECT_EQ(got, c.expected);
  }
}

TEST(MarkupReader, XPathResultsThatAreNotElementsAndEmptyDocumentsFail) {
  const std::string html = "<p id=a>x</p><p id=b>y</p>";
  // These yield a number, a boolean, attributes, text nodes, a string and the document node. None
  // is an element, so there is nothing to read an attribute or text from.
  for (const std::string xpath :
       {"count(//p)", "boolean(//p)", "//p/@id", "//p/text()", "string(//p)", "/"}) {
    SCOPED_TRACE(xpath);
    EXPECT_THROW(MarkupReader::_extract_by_xpath(html, xpath), ValueError);
    EXPECT_THROW(MarkupReader::_extract_by_xpath(html, xpath, "text", true), ValueError);
  }
  // A text node among the results fails even when only the first value is wanted.
  EXPECT_THROW(MarkupReader::_extract_by_xpath(html, "//p | //p/text()"), ValueError);
  // The css engine answers null or an empty list on an empty page, while XPath needs a document
  // and fails. White space alone counts as empty.
  EXPECT_THROW(MarkupReader::_extract_by_xpath("", "//p"), ValueError);
  EXPECT_THROW(MarkupReader::_extract_by_xpath(" \n ", "//p"), ValueError);
  EXPECT_THROW(MarkupReader::_extract_by_xpath(html, "//p["), ValueError);
  // A NUL would end the expression early: the whole expression is refused, and shown whole.
  try {
    // The length of 13 is given because a string built from the bare literal would end at the NUL,
    // and the expression would then be a valid "//p" that raises no error.
    MarkupReader::_extract_by_xpath(html, std::string("//p\0[@id='b']", 13), "id");
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("//p\\x00[@id='b']"), std::string::npos) << e.what();
  }
  EXPECT_THROW(MarkupReader::_extract_by_css(html, "p:hover"), CssSelectorError);
}

TEST(MarkupReader, RegexFlagsGroupsAndSyntax) {
  // Three lines in three spellings, so that the i and m flags each change which lines match.
  const std::string text = "Item: A1\nitem: b2\nITEM: c3";
  struct Case {
    std::string pattern, flags;
    std::int64_t group;
    bool multi;
    Json expected;
  };
  // A group the pattern does not have is no error: it gives null, or an empty list with multi. A
  // group that exists but took no part in the match gives a null entry. Unknown letters in the
  // flags are skipped, so "x-m?" means just m, and the space in the pattern still counts. With m
  // set, \Z still means the end of the whole text, so "A1\Z" finds nothing.
  const std::vector<Case> cases = {
      {"^item: (\\w+)$", "", 1, true, Json::array()},
      {"^item: (\\w+)$", "im", 1, true, Json::array({"A1", "b2", "c3"})},
      {"^item: (\\w+)$", "IM", 1, true, Json::array()},  // capitals are not flags
      {"^item: (\\w+)$", "x-m?", 1, true, Json::array({"b2"})},
      {"A1.item", "", 0, false, nullptr},
      {"A1.item", "s", 0, false, "A1\nitem"},
      {"item: (\\w+)", "", 1, true, Json::array({"b2"})},
      {"tem: (\\w+)", "", 1, false, "A1"},
      {"tem: (\\w+)", "", 2, false, nullptr},
      {"tem: (\\w+)", "", 2, true, Json::array()},
      {"tem: (\\w+)", "", -1, true, Json::array()},
      {"tem: (\\w+)", "", 0, false, "tem: A1"},
      {"tem: \\w+", "", 1, false, nullptr},
      {"tem: \\w+", "", 1, true, Json::array()},
      {"(x)?tem: (\\w+)", "", 1, true, Json::array({nullptr, nullptr})},
      {"nothing (here)", "", 1, false, nullptr},
      // the dynamic language's syntax where PCRE2 differs
      {"c3\\Z", "", 0, false, "c3"},
      {"A1\\Z", "m", 0, false, nullptr},
      {"b\\d{,1}", "", 0, true, Json::array({"b2"})},
      {"\\u0041(\\d)", "", 1, false, "1"},
      {"(?P<code>[a-c]\\d)\\b", "i", 1, true, Json::array({"A1", "b2", "c3"})},
      {"(?P<w>[a-z])(?P=w)?: (?P<v>\\w+)", "", 2, true, Json::array({"A1", "b2"})},
      {"[\\u0061-\\u0063]\\d", "", 0, true, Json::array({"b2", "c3"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern + " /" + c.flags + " group " + std::to_string(c.group));
    EXPECT_EQ(MarkupReader::_extract_by_regex(text, c.pattern, c.flags, c.group, c.multi),
              c.expected);
  }
  // Outside brackets {,3} becomes {0,3}, \Z becomes \z, and \v becomes the single character \x0b,
  // because PCRE2 reads \Z as allowing a final line break and \v as a whole class of characters.
  // Inside the brackets both {,3} and \Z stay as written.
  EXPECT_EQ(translate_re_pattern("a{,3}[{,3}\\Z]\\Z\\v\\U0001F600"),
            "a{0,3}[{,3}\\Z]\\z\\x0b\\x{0001F600}");
}

TEST(MarkupReader, BadPatternsAndRulesAreErrorsNamingTheField) {
  const Json p = Json::array({page("<p>x</p>")});
  try {
    // The message has to hold the field and the pattern: with many rules in a table, the pattern
    // alone does not say which rule to mend.
    MarkupReader(Json{{"price", {{"regex", {{"pattern", "(unclosed"}}}}}}).parse(p);
    FAIL() << "no error";
  } catch (const RegexError& e) {
    EXPECT_NE(std::string(e.what()).find("'price'"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("(unclosed"), std::string::npos) << e.what();
  }
  try {
    MarkupReader(Json{{"name", {{"css", "a:hover"}}}}).parse(p);
    FAIL() << "no error";
  } catch (const CssSelectorError& e) {
    EXPECT_NE(std::string(e.what()).find("'name'"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("'a:hover'"), std::string::npos) << e.what();
  }
  // Leaving out attr, flags or group is fine, as other tests here do, but an explicit null for
  // them is refused. That differs from css, where null counts as unset.
  const std::vector<std::pair<Json, std::string>> type_errors = {
      {Json{{"f", "not a map"}}, "dict"},
      {Json{{"f", {{"css", 3}}}}, "selector"},
      {Json{{"f", {{"xpath", Json::array({"//p"})}}}}, "xpath"},
      {Json{{"f", {{"css", "p"}, {"attr", nullptr}}}}, "attr"},
      {Json::parse(R"({"f": {"regex": {"pattern": "x"}, "attr": 1}})"), "attr"},
      {Json{{"f", {{"regex", "x"}}}}, "regex"},
      {Json{{"f", {{"regex", {{"pattern", nullptr}}}}}}, "pattern"},
      {Json{{"f", {{"regex", {{"pattern", "x"}, {"flags", nullptr}}}}}}, "flags"},
      {Json{{"f", {{"regex", {{"pattern", "x"}, {"group", nullptr}}}}}}, "NoneType"},
  };
  for (const auto& [rules, word] : type_errors) {
    SCOPED_TRACE(rules.dump());
    try {
      MarkupReader(rules).parse(p);
      ADD_FAILURE() << "no error";
    } catch (const TypeError& e) {
      EXPECT_NE(std::string(e.what()).find(word), std::string::npos) << e.what();
    }
  }
  // A string with unusable content is a ValueError, while the null group in the table above is a
  // TypeError.
  EXPECT_THROW(
      MarkupReader(Json{{"f", {{"regex", {{"pattern", "x"}, {"group", "one"}}}}}}).parse(p),
      ValueError);
  // Runaway backtracking stops at the match limit with an error naming the field.
  try {
    // The final b keeps $ from matching, so each way of dividing the 40 letters between the two
    // nested repeats is tried, about 2^39 from the first letter alone. Without a limit this call
    // would not end in any useful time.
    MarkupReader(Json{{"runaway", {{"regex", {{"pattern", "(a+)+$"}}}}}})
        .parse(Json::array({page(std::string(40, 'a') + "b")}));
    FAIL() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("'runaway'"), std::string::npos) << e.what();
  }
  // A field that is not evaluated is never compiled.
  const Json broken{{"ok", {{"css", "p"}}}, {"bad", {{"regex", {{"pattern", "("}}}}}};
  EXPECT_EQ(MarkupReader(broken).parse(p, std::nullopt, nullptr,
                                       Json{{"wanted_fields", Json::array({"ok"})}}),
            Json::parse(R"([{"ok": "x"}])"));
}

TEST(MarkupReader, AddressesResolveByAttributeOrPathShape) {
  const std::string base = "http://shop.test/list/page2";
  struct Case {
    Json value;
    std::string attr;
    Json rule;
    Json expected;
  };
  const Json plain = Json::object();
  // For href, src, data-src and content any text is resolved. For other attributes the value must
  // look like a path, so "/month", "../up" and "./here" are resolved and "item/3" stays. The
  // attribute name is case-sensitive, so HREF gets no special treatment. Lists are resolved one
  // level deep, and a nested list is left alone. Only a literal false in "abs" turns this off; 0
  // and null do not.
  const std::vector<Case> cases = {
      {"item/3", "href", plain, "http://shop.test/list/item/3"},
      {"https://x.test/a", "href", plain, "https://x.test/a"},
      {"//cdn.test/a.png", "src", plain, "http://cdn.test/a.png"},
      {"a.png", "data-src", plain, "http://shop.test/list/a.png"},
      {"plain words", "content", plain, "http://shop.test/list/plain%20words"},
      {"/month", "text", plain, "http://shop.test/month"},
      {"../up", "", plain, "http://shop.test/up"},
      {"./here", "title", plain, "http://shop.test/list/here"},
      {"?page=3", "href", plain, "http://shop.test/list/page2?page=3"},
      {"item/3", "text", plain, "item/3"},
      {"item/3", "HREF", plain, "item/3"},
      {"", "href", plain, ""},
      {nullptr, "href", plain, nullptr},
      {Json::array({"a", nullptr, Json::array({"b"})}), "href", plain,
       Json::array({"http://shop.test/list/a", nullptr, Json::array({"b"})})},
      {"item/3", "href", Json{{"abs", 0}}, "http://shop.test/list/item/3"},
      {"item/3", "href", Json{{"abs", nullptr}}, "http://shop.test/list/item/3"},
      {"item/3", "href", Json{{"abs", false}}, "item/3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump() + " " + c.attr + " " + c.rule.dump());
    Json got = MarkupReader::_maybe_abs(c.value, base, c.rule, c.attr);
    // The space of "plain words" is kept or escaped depending on the joiner; both resolve.
    if (c.attr == "content") {
      EXPECT_TRUE(got == c.expected || got == "http://shop.test/list/plain words") << got;
    } else {
      EXPECT_EQ(got, c.expected);
    }
  }
  // Without a base address there is nothing to resolve against, so the value comes back unchanged.
  EXPECT_EQ(MarkupReader::_maybe_abs("item/3", "", plain, "href"), "item/3");
}

TEST(MarkupReader, TrimCutsTextsByCharacters) {
  const std::string html = "<p>abcdefgh</p><p>中文字符串很长</p>";
  struct Case {
    Json trim;
    bool multi;
    Json expected;
  };
  // The cut counts characters and not bytes: five of the Chinese ones take 15 bytes in UTF-8.
  // Zero, negative numbers and null mean no cut. Numeric strings are accepted with spaces around
  // them, true counts as 1, and 2.9 is rounded down to 2.
  const std::vector<Case> cases = {
      {5, false, "abcde"},          {5, true, Json::array({"abcde", "中文字符串"})},
      {0, false, "abcdefgh"},       {-2, false, "abcdefgh"},
      {nullptr, false, "abcdefgh"}, {"3", false, "abc"},
      {" 3 ", false, "abc"},        {true, false, "a"},
      {2.9, false, "ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trim.dump());
    const Json rules{{"v", {{"css", "p"}, {"multi", c.multi}, {"trim", c.trim}}}};
    EXPECT_EQ(MarkupReader(rules).parse(Json::array({page(html)}))[0]["v"], c.expected);
  }
  // A list keeps its none entries; a none value is never cut, so a bad "trim" is not read.
  const Json with_none{{"v", {{"css", "a"}, {"attr", "href"}, {"multi", true}, {"trim", 2}}},
                       {"w", {{"css", "nothing"}, {"trim", "x"}}}};
  // The page address is empty, so the href stays "xyz" instead of becoming a full address, and a
  // cut to 2 gives "xy".
  EXPECT_EQ(MarkupReader(with_none).parse(Json::array({page("<a>1</a><a href=xyz>2</a>", "")}))[0],
            Json::parse(R"({"v": [null, "xy"], "w": null})"));
  // The same bad "trim" as in field w above, but here the rule finds a value, so the setting is
  // read and refused.
  const Json bad{{"v", {{"css", "p"}, {"trim", "x"}}}};
  EXPECT_THROW(MarkupReader(bad).parse(Json::array({page(html)})), ValueError);
}

TEST(MarkupReader, HooksAndTheirErrors) {
  // Field c has no selector, and the "post" text in its rule is not a hook. Its value is null
  // until the function registered in table.post makes one, which shows that hooks also run on
  // fields that found nothing.
  RuleTable table(
      Json::parse(R"({"a": {"css": "p"}, "b": {"css": "b"}, "c": {"post": "not callable"}})"));
  Json seen_record;
  table.post["a"] = [](const Json& v, const Json&, const Json&) -> Json {
    return v.get<std::string>() + "!";
  };
  // A hook that throws does not stop the parse: the field keeps the value read from the page, here
  // "y".
  table.post["b"] = [&](const Json& v, const Json& record, const Json& pg) -> Json {
    seen_record = record;
    EXPECT_EQ(pg["url"], "http://u.test/");
    (void)v;
    throw std::runtime_error("post fails");
  };
  table.post["c"] = [](const Json&, const Json&, const Json&) -> Json { return "made"; };
  // The reader shares this object and does not copy its settings, so the assignments further down
  // take effect at the next parse without building a new reader.
  auto options = std::make_shared<ParseOptions>();
  MarkupReader reader(table, options);
  const Json pages = Json::array({page("<p>x</p><b>y</b>", "http://u.test/")});
  EXPECT_EQ(reader.parse(pages), Json::parse(R"([{"a": "x!", "b": "y", "c": "made"}])"));
  // The hook of b saw the record as filled so far: a is present with its own hook already applied,
  // and b and c are still missing. Fields are therefore worked through in the order of the rule
  // table, and a hook can use those before it.
  EXPECT_EQ(seen_record, Json::parse(R"({"a": "x!"})"));

  // The record hook, read at each use: an error keeps the record, null is kept as null.
  options->post_hook = [](const Json&) -> Json { throw std::runtime_error("hook fails"); };
  EXPECT_EQ(reader.parse(pages)[0]["a"], "x!");
  options->post_hook = [](const Json&) -> Json { return nullptr; };
  EXPECT_EQ(reader.parse(pages), Json::array({nullptr}));
  // The record hook still returns null, and de-duplication cannot look up a field in a null
  // record, so the call fails instead of keeping it.
  options->dedupe_on = "a";
  EXPECT_THROW(reader.parse(pages), TypeError);
}

TEST(MarkupReader, DeduplicationKeepsTheFirstOfEachValue) {
  auto options = std::make_shared<ParseOptions>();
  options->dedupe_on = "url";
  MarkupReader reader({}, options);
  // Record 2 has no url, which counts as null, so 4 and 9 are repeats of it. The numbers 1 and 1.0
  // and the value true compare equal, so 5 stays and 6 and 7 go. The string "1" is a different
  // value, so 8 stays.
  const Json items = Json::parse(R"([
    {"url": "a", "n": 1}, {"n": 2}, {"url": "a", "n": 3}, {"n": 4}, {"url": 1, "n": 5},
    {"url": 1.0, "n": 6}, {"url": true, "n": 7}, {"url": "1", "n": 8}, {"url": null, "n": 9}])");
  Json kept = Json::array();
  for (const Json& r : reader._maybe_dedupe(items)) kept.push_back(r["n"]);
  EXPECT_EQ(kept, Json::parse("[1, 2, 5, 8]"));
  // A list cannot serve as the value to compare by, and it is refused even though it is the sole
  // record.
  EXPECT_THROW(reader._maybe_dedupe(Json::parse(R"([{"url": ["a"]}])")), TypeError);
  // An empty name switches de-duplication off, and the items come back as they were.
  options->dedupe_on.clear();
  EXPECT_EQ(reader._maybe_dedupe(items), items);

  // Across pages of one call, on the values the rules produced.
  options->dedupe_on = "link";
  const Json pages = Json::array(
      {page("<a href='/x'>1</a>"), page("<a href='/x'>2</a>"), page("<a href='/y'>3</a>")});
  const Json records =
      MarkupReader(Json{{"link", {{"css", "a"}, {"attr", "href"}}}}, options).parse(pages);
  // The addresses were resolved before they were compared, so the record left out is the second
  // page's, which gave the same full address as the first.
  EXPECT_EQ(records,
            Json::parse(R"([{"link": "http://shop.test/x"}, {"link": "http://shop.test/y"}])"));
}

TEST(MarkupReader, CallOptionsPagesAndSchema) {
  const Json rules = Json::parse(R"({"a": {"css": "a"}, "b": {"css": "b"}, "c": {"css": "i"}})");
  // A null page and one without keys are both read as a page with no markup, so the list still
  // gives three records.
  const Json pages = Json::array({page("<a>1</a><b>2</b>"), nullptr, Json::object()});
  MarkupReader reader(rules);
  // Takes the value as it is, so the helper can also pass a wrong type, as it does with the string
  // "a" below.
  const auto wanted = [](Json names) { return Json{{"wanted_fields", std::move(names)}}; };

  EXPECT_EQ(reader.parse(pages)[0], Json::parse(R"({"a": "1", "b": "2", "c": null})"));
  // A page without html (or none) still gives a record of nones.
  EXPECT_EQ(reader.parse(pages)[1], Json::parse(R"({"a": null, "b": null, "c": null})"));
  EXPECT_EQ(reader.parse(pages, std::nullopt, nullptr, wanted(Json::array({"b"})))[0],
            Json::parse(R"({"b": "2"})"));
  // Naming just unknown fields leaves no rules and so no records, whereas the empty list on the
  // next line means no restriction and gives all three.
  EXPECT_EQ(reader.parse(pages, std::nullopt, nullptr, wanted(Json::array({"zz"}))), Json::array());
  EXPECT_EQ(reader.parse(pages, std::nullopt, nullptr, wanted(Json::array())).size(), 3u);
  // Without rules there are no records at all, not one empty record for each page.
  EXPECT_EQ(MarkupReader().parse(pages), Json::array());
  EXPECT_EQ(MarkupReader().parse(pages, std::nullopt, nullptr, Json{{"rules", Json::object()}}),
            Json::array());
  // Rules passed with the call serve a reader built without any, and the unknown option "other"
  // causes no error.
  EXPECT_EQ(MarkupReader().parse(pages, "goal", nullptr,
                                 Json{{"rules", {{"x", {{"css", "b"}}}}}, {"other", 1}})[0],
            Json::parse(R"({"x": "2"})"));
  // "css" wins over "regex" when both are set.
  EXPECT_EQ(MarkupReader(Json{{"v", {{"css", "b"}, {"regex", {{"pattern", "(1)"}}}}}})
                .parse(pages)[0]["v"],
            "2");

  const Json bad_page = Json::array({Json::array({"html"})});
  // Each of these has a wrong shape at a different level: the page itself, its html, its url, the
  // list of pages, and the rules and wanted_fields options.
  EXPECT_THROW(reader.parse(bad_page), TypeError);
  EXPECT_THROW(reader.parse(Json::array({Json{{"html", 5}}})), TypeError);
  EXPECT_THROW(reader.parse(Json::array({Json{{"html", "<p>"}, {"url", Json::array({1})}}})),
               TypeError);
  EXPECT_THROW(reader.parse(Json{{"html", "x"}}), TypeError);
  EXPECT_THROW(reader.parse(pages, std::nullopt, nullptr, Json{{"rules", "x"}}), TypeError);
  EXPECT_THROW(reader.parse(pages, std::nullopt, nullptr, wanted("a")), TypeError);
  EXPECT_THROW((MarkupReader(Json::array())), TypeError);
  // XPath rules need a document: an empty page fails the call.
  EXPECT_THROW(MarkupReader(Json{{"x", {{"xpath", "//p"}}}}).parse(pages), ValueError);

  // The schema normalises only when it has fields.
  const Schema empty;
  // An empty schema converts to false, so passing it gives the same record as passing none.
  EXPECT_EQ(reader.parse(pages, std::nullopt, &empty)[0].size(), 3u);
  const Schema schema =
      Schema::from_dict(Json::parse(R"({"a": "str", "d": {"ftype": "int", "required": true}})"));
  // Normalising adds the missing field d as null, although it is marked required, and raises no
  // error. Fields the schema does not know, b and c, stay in the record.
  EXPECT_EQ(reader.parse(pages, std::nullopt, &schema)[0],
            Json::parse(R"({"a": "1", "b": "2", "c": null, "d": null})"));
}

// A field is given either as a bare type name or as an object with the type under "type" or
// "ftype". required is false unless set, and the fields keep the order in which they were written.
TEST(Schema, FromDictShapes) {
  const Schema s = Schema::from_dict(Json::parse(
      R"({"title": "str", "price": {"type": "float"}, "sku": {"ftype": "str", "required": true}})"));
  ASSERT_EQ(s.fields().size(), 3u);
  EXPECT_EQ(s.fields()[1].first, "price");
  EXPECT_EQ(s.fields()[1].second.ftype, "float");
  EXPECT_FALSE(s.fields()[1].second.required);
  EXPECT_TRUE(s.fields()[2].second.required);
  EXPECT_TRUE(static_cast<bool>(s));
  EXPECT_FALSE(static_cast<bool>(Schema::from_dict(Json::object())));
  EXPECT_THROW(Schema::from_dict(Json::array()), TypeError);
  EXPECT_THROW(Schema::from_dict(Json{{"x", 3}}), TypeError);
  EXPECT_THROW(s.normalize("text"), TypeError);
  // With no fields to apply, the record passes through unchanged, including keys the schema has
  // not heard of.
  EXPECT_EQ(Schema().normalize(Json{{"k", 1}}), (Json{{"k", 1}}));
}

}  // namespace
}  // namespace gleanstack::parser
