/*
 * Checks, without a browser, how card field names become the JavaScript that reads a page. A name
 * is first judged to be a CSS selector or a plain name; resolve_card_fields then turns each into a
 * spec with a key, a kind and selectors, and build_card_program writes one extractor function per
 * spec next to the card selectors and the limit. The program is tested as text only, by looking
 * for exact pieces of it.
 */
#include "gleanstack/actions/operators/shallow_cards_program.h"

#include <gtest/gtest.h>

namespace gleanstack::actions {
namespace {

using Strings = std::vector<std::string>;

TEST(CardFields, CssSelectorDetection) {
  struct Case {
    const char* name;
    bool css;
  };
  // One dot inside a name is not enough: "a.title" is a plain name, but "div.card.big" with two
  // dots is a selector. A lone "." is not one, while ".." is. A single bracket suffices, as "x]"
  // shows.
  const Case cases[] = {
      {"title", false},       {".price", true},  {".product-title", true},
      {"a.title", false},     {"h2", false},     {".", false},
      {"div.card.big", true}, {"a[href]", true}, {"ul > li", true},
      {"#main", true},        {"x]", true},      {"", false},
      {"img.thumb", false},   {"..", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_css_selector(c.name), c.css) << c.name;
}

TEST(CardFields, CssExtractType) {
  struct Case {
    const char* selector;
    const char* type;
  };
  // Case is ignored, and the image test wins over the link test: "span.imgbox a[href]" gives "src"
  // because it contains "img". "[data-image]" counts only as a whole attribute, so
  // "[data-image-url]" stays text. "a .title" is a link, but "a.title" is not.
  const Case cases[] = {
      {"img[src]", "src"},    {".Product IMG", "src"},      {"[data-image]", "src"},
      {"div[src]", "src"},    {"a[href]", "href"},          {"a .title", "href"},
      {".item-LINK", "href"}, {".thumbnail-box", "text"},   {".price", "text"},
      {"a.title", "text"},    {"[data-image-url]", "text"}, {"span.imgbox a[href]", "src"},
  };
  for (const auto& c : cases) EXPECT_EQ(infer_css_extract_type(c.selector), c.type) << c.selector;
}

TEST(CardFields, ResolvesNamesAliasesAndSelectors) {
  const auto specs = resolve_card_fields({"Title", "IMAGE", "url", "sku", ".price", "a[href]",
                                          "img[src]", "a.title", "likes", "desc"});
  ASSERT_EQ(specs.size(), 10u);
  // idx follows the position in the request and gives the extractor its number in the program, as
  // in _extract_f2 for the third field.
  for (std::size_t i = 0; i < specs.size(); ++i) EXPECT_EQ(specs[i].idx, static_cast<int>(i));

  // Lookup ignores case, but the key keeps the caller's spelling because it becomes the key in the
  // record.
  EXPECT_EQ(specs[0].key, "Title");
  EXPECT_EQ(specs[0].kind, "text");
  EXPECT_EQ(specs[0].selectors, (Strings{".title", "[class*='title']", "[class*='name']", "h1",
                                         "h2", "h3", "span", "p"}));
  EXPECT_EQ(specs[1].key, "IMAGE");
  EXPECT_EQ(specs[1].kind, "cover");
  EXPECT_EQ(specs[1].selectors, (Strings{"img[class*='cover']", "[class*='cover'] img",
                                         "picture img", "img", "video"}));
  EXPECT_EQ(specs[2].kind, "link");
  EXPECT_EQ(specs[2].key, "url");
  // Links need no selectors: their extractor calls readLink with the card alone.
  EXPECT_TRUE(specs[2].selectors.empty());
  EXPECT_EQ(specs[3].kind, "sku");
  EXPECT_EQ(specs[4].kind, "css_text");
  EXPECT_EQ(specs[4].selectors, Strings{".price"});
  EXPECT_EQ(specs[5].kind, "css_href");
  EXPECT_EQ(specs[6].kind, "css_src");
  // "a.title" is not taken as a selector, so it falls to the general text lookup with its broad
  // list of title, name and description selectors.
  EXPECT_EQ(specs[7].kind, "text");
  EXPECT_EQ(specs[7].selectors, (Strings{"[class*='title']", "[class*='name']", "[class*='desc']",
                                         "h1", "h2", "h3", "p", "span"}));
  EXPECT_EQ(specs[8].selectors, (Strings{"[class*='like']", "[class*='favor']", "[class*='vote']",
                                         "[class*='count']"}));
  EXPECT_EQ(specs[9].selectors,
            (Strings{".desc", "[class*='desc']", ".description", "[class*='intro']", "p"}));
}

TEST(CardFields, AliasTableCoversEveryAlias) {
  const std::pair<const char*, const char*> cases[] = {
      {"image_link", "cover"}, {"pic", "cover"},   {"thumbnail", "cover"}, {"cover_url", "cover"},
      {"href", "link"},        {"name", "text"},   {"summary", "text"},    {"store", "text"},
      {"shop_name", "text"},   {"author", "text"},
  };
  for (const auto& [name, kind] : cases) {
    const auto specs = resolve_card_fields({name});
    // Fatal, because the next line reads the first element.
    ASSERT_EQ(specs.size(), 1u);
    EXPECT_EQ(specs[0].kind, kind) << name;
  }
  EXPECT_EQ(
      resolve_card_fields({"store"})[0].selectors,
      (Strings{"[class*='shop']", "[class*='store']", "[class*='merchant']", "[class*='seller']"}));
  EXPECT_EQ(resolve_card_fields({"summary"})[0].selectors,
            resolve_card_fields({"desc"})[0].selectors);
}

TEST(CardProgram, SplicesLimitSelectorsAndKeysAsLiterals) {
  // The three names cover non-ASCII text, a double quote that must be escaped inside a JavaScript
  // string, and a non-ASCII CSS selector.
  const auto specs = resolve_card_fields({"标题", "a\"b", ".价格"});
  const std::string program = build_card_program(specs, std::string("div[title=\"\u00e9\"]"), 7);
  EXPECT_TRUE(program.starts_with("(() => {"));
  EXPECT_TRUE(program.ends_with("})()"));
  EXPECT_NE(program.find("const ITEM_LIMIT = 7;"), std::string::npos);
  EXPECT_NE(program.find("const itemSelectors = [\"div[title=\\\"\\u00e9\\\"]\"];"),
            std::string::npos);
  EXPECT_NE(program.find("[\"\\u6807\\u9898\", _extract_f0]"), std::string::npos);
  EXPECT_NE(program.find("[\"a\\\"b\", _extract_f1]"), std::string::npos);
  EXPECT_NE(program.find("function _extract_f2(card) { return readCssText(card, "
                         "[\".\\u4ef7\\u683c\"]); }"),
            std::string::npos);
  // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and pass
  // this check.
  for (unsigned char c : program) EXPECT_LT(c, 0x80) << "non-ASCII byte in program";
}

TEST(CardProgram, AutomaticSelectorsInOrderAndNegativeLimit) {
  // No selector given means that the automatic list is written out. The negative limit goes into
  // the program unchanged, without being raised to zero.
  const std::string program = build_card_program(resolve_card_fields({"link"}), std::nullopt, -3);
  EXPECT_NE(program.find("const ITEM_LIMIT = -3;"), std::string::npos);
  std::string expected = "const itemSelectors = [";
  // The expected text is built from the table itself, so the test checks that order is kept, not
  // which selectors there are. Quotes are added without escaping, which works only while no entry
  // holds a double quote or a backslash.
  for (std::size_t i = 0; i < AUTO_ITEM_SELECTORS.size(); ++i) {
    if (i) expected += ", ";
    std::string sel(AUTO_ITEM_SELECTORS[i]);
    expected += "\"" + sel + "\"";
  }
  EXPECT_NE(program.find(expected + "];"), std::string::npos);
  EXPECT_NE(program.find("function _extract_f0(card) { return readLink(card); }"),
            std::string::npos);
}

}  // namespace
}  // namespace gleanstack::actions
