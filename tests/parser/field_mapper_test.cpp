// The list field adapter: synonym table, selector rules, name fragments, dropping and order.
#include "gleanstack/parser/field_mapper.h"

#include <gtest/gtest.h>

#include "gleanstack/core/errors.h"
#include "tests/support/log_capture.h"

namespace gleanstack::parser {
namespace {

// Feeds ListFieldAdapter records whose keys are plain names or CSS selectors and checks the
// standard Chinese names that come out. This first test runs adapt from end to end; the second
// calls its steps one at a time, namely the selector check, the selector rules and the match on
// name fragments. The last one covers whole lists: what is logged, which records disappear, and
// which input is refused.
TEST(ListFieldAdapter, AdaptsRecordsToStandardNames) {
  struct Case {
    const char* input;
    const char* expected;
  };
  // When two keys map to one name, the later value wins but the first position stays: name "n",
  // link "l", title "t" give 标题 "t" ahead of 详情链接. The key "index" is dropped in exactly that
  // spelling, so "Index" survives. Empty values go as well (0, false, null, [] and {}), while the
  // strings "0" and " " are kept.
  const std::vector<Case> cases = {
      {R"({"index": 1, "Title": "t", "img[src]": "i"})", R"({"标题": "t", "图片链接": "i"})"},
      {R"({"name": "n", "link": "l", "title": "t"})", R"({"标题": "t", "详情链接": "l"})"},
      {R"({"#price": "p", "h2 > a": "h", "span.name": "s", "Index": "x"})",
       R"({"价格": "p", "标题": "s", "Index": "x"})"},
      {R"({"a[data-purpose=x]": 1, "a[href*=detail]": 2})", R"({"标题": 1, "详情链接": 2})"},
      {R"({".shop-name": 1, ".price-title": 2, ".product-title": 3})", R"({"标题": 3, "价格": 2})"},
      {R"({"div > span": 1, "author_name": 2, "likes_count": 3})",
       R"({"div > span": 1, "标题": 2, "likes_count": 3})"},
      {R"({".": 1, ".x": 2, "a.b.c": 3})", R"({".": 1, ".x": 2, "a.b.c": 3})"},
      {R"({"a": 0, "b": false, "c": "0", "d": " ", "e": null, "f": [], "g": {}})",
       R"({"c": "0", "d": " "})"},
      {R"({"SKU": 1, "Price": 2, "imageUrl": 3, "标题": 4})",
       R"({"SKU": 1, "价格": 2, "图片链接": 3, "标题": 4})"},
      {R"({"user": "u", "like_count": 9, ".desc-intro": "d", "store_label": "s"})",
       R"({"作者": "u", "点赞数": 9, "描述": "d", "店铺": "s"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const Json out = ListFieldAdapter::adapt(Json::array({Json::parse(c.input)}));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].dump(), Json::parse(c.expected).dump());  // names and their order
  }
}

TEST(ListFieldAdapter, SelectorTestAndRules) {
  // One dot inside a name is not enough, as "a.b" below shows; two dots are, and so is a leading
  // dot with something after it.
  for (const char* s : {"img[src]", "a]", "x>y", "#id", "a.b.c", ".x"}) {
    EXPECT_TRUE(ListFieldAdapter::_is_css_selector(s)) << s;
  }
  for (const char* s : {".", "a.b", "title", "div span"}) {
    EXPECT_FALSE(ListFieldAdapter::_is_css_selector(s)) << s;
  }
  EXPECT_EQ(ListFieldAdapter::_map_css_to_standard(".IMAGE-box"), "图片链接");
  EXPECT_EQ(ListFieldAdapter::_map_css_to_standard(".merchant"), "店铺");
  EXPECT_EQ(ListFieldAdapter::_map_css_to_standard("[data-product-id]"), "SKU");
  // No rule fits, and adapt then keeps the key as it was, as the "div > span" case above shows.
  EXPECT_EQ(ListFieldAdapter::_map_css_to_standard("div > span"), std::nullopt);
  EXPECT_EQ(ListFieldAdapter::_fuzzy_match("thePicture"), "图片链接");
  EXPECT_EQ(ListFieldAdapter::_fuzzy_match("misc"), std::nullopt);
  // Pins the size of the synonym table, so adding or removing an entry means changing this number
  // too.
  EXPECT_EQ(ListFieldAdapter::FIELD_MAPPING.size(), 28u);
}

TEST(ListFieldAdapter, ListsLogsAndErrors) {
  gleanstack::testing::LogCapture log;
  EXPECT_EQ(ListFieldAdapter::adapt(Json::array()), Json::array());
  EXPECT_TRUE(log.texts().empty());

  // Dropping index empties the record, and an empty record is left out, though it still counts as
  // an input item.
  EXPECT_EQ(ListFieldAdapter::adapt(Json::parse(R"([{"index": 3}])")), Json::array());
  EXPECT_EQ(log.texts("info"),
            std::vector<std::string>{"[ListFieldAdapter] Adapted 1 items → 0 records"});
  log.clear();

  const Json in = Json::parse(R"([{"title": "a", "href": "/x"}, {"index": 1}, {"price": 2}])");
  const Json copy = in;
  EXPECT_EQ(ListFieldAdapter::adapt(in).size(), 2u);
  EXPECT_EQ(in, copy);
  // The sample line lists the fields of the first record and is absent when no record remains, as
  // above.
  EXPECT_EQ(log.texts("info"),
            (std::vector<std::string>{"[ListFieldAdapter] Adapted 3 items → 2 records",
                                      "[ListFieldAdapter] Sample fields: ['标题', '详情链接']"}));

  EXPECT_THROW(ListFieldAdapter::adapt(nullptr), TypeError);
  EXPECT_THROW(ListFieldAdapter::adapt(Json{{"title", "x"}}), TypeError);
  EXPECT_THROW(ListFieldAdapter::adapt(Json::array({"text"})), TypeError);
}

}  // namespace
}  // namespace gleanstack::parser
