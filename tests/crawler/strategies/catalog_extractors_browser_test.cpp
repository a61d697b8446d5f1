// The per-site list extractors on the fixture sites, on real Chromium.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gleanstack/core/errors.h"
#include "gleanstack/crawler/strategies/catalog_capture.h"
#include "tests/crawler/strategies/catalog_browser.h"
#include "tests/support/log_capture.h"

namespace gleanstack::crawler {
namespace {

using gleanstack::testing::LogCapture;

// Opens a fixture page, runs a site's list extractor on it and compares the complete records, so
// that a changed, missing or additional key fails the test. An extractor works on the page that is
// open in ctx_, which is why open comes before each first call; it returns its list and stores it
// in the scratchpad under a key that the caller may choose. Most tests read the real page, while
// some set the driver's edit and answer hooks to change a capture or replace what the list script
// returns. Limits, skipped cards and failures do not work alike across the extractors, and the
// tests pin down those differences.
class Extractors : public gleanstack::testing::CatalogBrowserTest {};

TEST_F(Extractors, JdCards) {
  // Capturing starts before the page opens, so the exact comparison of the texts below also
  // requires that opening adds no line to them.
  LogCapture logs;
  open("jd/list.html");
  // index is the card's place on the page and not the record's place in the list, hence 0 and then
  // 2. Missing texts are "" and missing tags an empty array, so every key is present in both
  // records. Tags are not made unique: the same one is expected twice. In the second record one
  // paragraph serves as both title and desc.
  const Json expected = Json::array({
      Json{{"index", 0},
           {"platform", "jd"},
           {"sku", "1001"},
           {"title", "Phone X"},
           {"cover", at("/sites/jd/img/1001.jpg")},
           {"link", at("/sites/jd/item/1001.html")},
           {"shop", "JD Self Shop"},
           {"price", "¥1999.00"},
           {"sales", "已售1万+"},
           {"desc", "Big screen"},
           {"jd_tags", {"自营", "自营", "twenty characters!!"}}},
      // The empty card 1002 gives no record but keeps its place.
      Json{{"index", 2},
           {"platform", "jd"},
           {"sku", "1003"},
           {"title", "Only a paragraph"},
           {"cover", at("/sites/jd/img/1003.png")},
           {"link", at("/sites/jd/item/1003.html")},
           {"shop", ""},
           {"price", ""},
           {"sales", ""},
           {"desc", "Only a paragraph"},
           {"jd_tags", Json::array()}},
  });
  // Called without limit and key, so the defaults show: the log below names 50 as the limit, and
  // the list lands under "jd_list_items".
  EXPECT_EQ(extract_jd_list_items(ctx_), expected);
  EXPECT_EQ(ctx_.scratchpad()["jd_list_items"], expected);
  EXPECT_EQ(logs.texts(),
            (std::vector<std::string>{"[extract_jd_list_items] Extracting up to 50 JD items...",
                                      "[extract_jd_list_items] extracted=2"}));

  // The skipped card still takes a place under the limit; a second call replaces the list.
  EXPECT_EQ(extract_jd_list_items(ctx_, 2, "jd"), Json::array({expected[0]}));
  // Here a limit of 0 really gives nothing, unlike in the Amazon and Douyin extractors, which
  // still return one record.
  EXPECT_EQ(extract_jd_list_items(ctx_, 0, "jd"), Json::array());
  // The call with limit 2 had left one record under this key, so the empty list shows that a call
  // overwrites the stored value even when it finds nothing.
  EXPECT_EQ(ctx_.scratchpad()["jd"], Json::array());
}

TEST_F(Extractors, TaobaoNewerLayout) {
  open("tb/list.html");
  // A missing item_id is null while the other missing fields are "", so a reader of these records
  // has to handle both. The price is a text without a currency sign, and a price without a
  // fraction stays "8" and gets no trailing point.
  const Json expected = Json::array({
      Json{{"index", 0},
           {"platform", "taobao"},
           {"title", "Taobao Tea"},
           {"cover", at("/sites/tb/img/1.jpg")},
           {"link", at("/sites/tb/item/1.htm")},
           {"shop", "Tea Shop"},
           {"price", "12.50"},
           {"sales", "300+人付款"},
           {"desc", "Green tea"},
           {"item_id", "778899"},
           {"location", "浙江 杭州"}},
      // An empty title element wins over the div[title]; no integer part gives ".50"; the
      // cover skips inline data and the placeholder.
      Json{{"index", 1},
           {"platform", "taobao"},
           {"title", ""},
           {"cover", at("/sites/tb/img/2.jpg")},
           {"link", at("/sites/tb/item/2.htm")},
           {"shop", ""},
           {"price", ".50"},
           {"sales", ""},
           {"desc", ""},
           {"item_id", nullptr},
           {"location", ""}},
      Json{{"index", 2},
           {"platform", "taobao"},
           {"title", "Div Title Text"},
           {"cover", ""},
           {"link", at("/sites/tb/item/3.htm")},
           {"shop", ""},
           {"price", "8"},
           {"sales", ""},
           {"desc", ""},
           {"item_id", nullptr},
           {"location", ""}},
  });
  EXPECT_EQ(extract_tb_list_items(ctx_, 50, "tb"), expected);
}

TEST_F(Extractors, TaobaoOlderLayout) {
  open("tb/fallback.html");
  // The call names no layout, so the extractor has to cope with either page by itself. The records
  // have the same keys as in the newer layout, but the values are not brought to one form: the
  // price keeps its "¥" here. The second card has nothing but a cover and still gives a record.
  EXPECT_EQ(extract_tb_list_items(ctx_), Json::array({Json{{"index", 0},
                                                           {"platform", "taobao"},
                                                           {"title", "Old layout item"},
                                                           {"cover", at("/sites/tb/img/10.jpg")},
                                                           {"link", at("/sites/tb/item/10.htm")},
                                                           {"shop", "Old Shop"},
                                                           {"price", "¥9.90"},
                                                           {"sales", "20人付款"},
                                                           {"desc", "Cheap"},
                                                           {"item_id", nullptr},
                                                           {"location", ""}},
                                                      Json{{"index", 1},
                                                           {"platform", "taobao"},
                                                           {"title", ""},
                                                           {"cover", at("/sites/tb/img/11.jpg")},
                                                           {"link", ""},
                                                           {"shop", ""},
                                                           {"price", ""},
                                                           {"sales", ""},
                                                           {"desc", ""},
                                                           {"item_id", nullptr},
                                                           {"location", ""}}}));
}

TEST_F(Extractors, XiaohongshuNotes) {
  open("xhs/list.html");
  // note_id equals the path part after /explore/ without the query, while link keeps the query:
  // /explore/abc123?xsec_token=t1 goes with "abc123". A link to a user profile goes with an empty
  // note_id, so that field cannot serve as a unique key. Index 2 is absent because a card without
  // a record keeps its place. The last record shows that a cover alone is enough.
  EXPECT_EQ(extract_xhs_list_items(ctx_),
            Json::array({Json{{"index", 0},
                              {"platform", "xhs"},
                              {"note_id", "abc123"},
                              {"title", "Note one"},
                              {"cover", at("/sites/xhs/img/n1.webp")},
                              {"link", at("/explore/abc123?xsec_token=t1")},
                              {"author", "Alice"},
                              {"likes", "1.2万"}},
                         Json{{"index", 1},
                              {"platform", "xhs"},
                              {"note_id", ""},
                              {"title", "Only words"},
                              {"cover", ""},
                              {"link", at("/sites/xhs/user/profile/5")},
                              {"author", "Bob"},
                              {"likes", ""}},
                         Json{{"index", 3},
                              {"platform", "xhs"},
                              {"note_id", ""},
                              {"title", ""},
                              {"cover", at("/sites/xhs/img/n4.webp")},
                              {"link", ""},
                              {"author", ""},
                              {"likes", ""}}}));

  // Cards that are anchors give their own address.
  open("xhs/anchors.html");
  // The second open changes the page behind ctx_, so this call sees only the new page's cards.
  const Json items = extract_xhs_list_items(ctx_);
  // ASSERT ends the test here if the list is empty, before items[0] reads an element that does not
  // exist.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["link"], at("/explore/def456"));
  EXPECT_EQ(items[0]["note_id"], "def456");
  EXPECT_EQ(items[0]["title"], "Anchor note");
}

TEST_F(Extractors, JyskTeasers) {
  open("jysk/list.html");
  // Titles are compared as they come, with the blank at the end of "LUNDE ", so trimming them
  // would fail here. The title begins with the series where there is one; without a series "Garden
  // chair" has no leading blank. discount does not depend on stickers: the last record has "Sale"
  // with an empty sticker list. Repeated stickers are kept, as "-30%" shows.
  EXPECT_EQ(extract_jysk_list_items(ctx_),
            Json::array({Json{{"index", 0},
                              {"platform", "jysk"},
                              {"sku", "3001"},
                              {"series", "HALDEN"},
                              {"title", "HALDEN Sofa 3-seater"},
                              {"cover", at("/sites/jysk/img/3001.jpg")},
                              {"link", at("/sites/jysk/p/3001")},
                              {"price", "2.999,-"},
                              {"discount", "-30%"},
                              {"stickers", {"-30%", "-30%", "New"}}},
                         Json{{"index", 1},
                              {"platform", "jysk"},
                              {"sku", "3002"},
                              {"series", "LUNDE"},
                              {"title", "LUNDE "},
                              {"cover", at("/sites/jysk/img/3002.jpg")},
                              {"link", at("/sites/jysk/p/3002")},
                              {"price", "99,-"},
                              {"discount", ""},
                              {"stickers", Json::array()}},
                         // Card 2 has only a later usable image and no title: no record.
                         Json{{"index", 3},
                              {"platform", "jysk"},
                              {"sku", "3004"},
                              {"series", ""},
                              {"title", "Garden chair"},
                              {"cover", ""},
                              {"link", ""},
                              {"price", ""},
                              {"discount", "Sale"},
                              {"stickers", Json::array()}}}));
}

TEST_F(Extractors, XxxlutzTiles) {
  open("xxxlutz/list.html");
  // In the second tile the link follows the plain anchor as well, so it leads to /compare and not
  // to a product page, while title, cover and price are still found. The id is not the end of the
  // link either: "P-1" belongs to /p/sofa-1.
  EXPECT_EQ(extract_xxxlutz_list_items(ctx_),
            Json::array({Json{{"index", 0},
                              {"platform", "xxxlutz"},
                              {"product_id", "P-1"},
                              {"brand", "Brand A"},
                              {"title", "Sofa One"},
                              {"cover", at("/sites/xxxlutz/img/l1.jpg")},
                              {"link", at("/sites/xxxlutz/p/sofa-1")},
                              {"price", "€ 499,-"}},
                         // A plain anchor before the product link: no product id.
                         Json{{"index", 1},
                              {"platform", "xxxlutz"},
                              {"product_id", ""},
                              {"brand", ""},
                              {"title", "Bed Two"},
                              {"cover", at("/sites/xxxlutz/img/l2.jpg")},
                              {"link", at("/sites/xxxlutz/compare")},
                              {"price", "€ 899,-"}}}));
}

TEST_F(Extractors, VigFurnitureItems) {
  open("vig/list.html");
  // Prices are not brought to one format: "899.00" has no currency sign and "$450.00" has one, so
  // whoever parses them must accept both. A missing link does not cost the record, and the cover
  // is still found.
  EXPECT_EQ(extract_vig_list_items(ctx_),
            Json::array({Json{{"index", 0},
                              {"platform", "vigfurniture"},
                              {"item_id", "VG-1"},
                              {"title", "Modrest Bed"},
                              {"cover", at("/sites/vig/img/v1.jpg")},
                              {"link", at("/sites/vig/p/bed-1.html")},
                              {"price", "899.00"}},
                         // Empty data id: the extended name; the photo anchor has no href.
                         Json{{"index", 1},
                              {"platform", "vigfurniture"},
                              {"item_id", "VGEV-2"},
                              {"title", "Dining Table"},
                              {"cover", at("/sites/vig/img/v2.jpg")},
                              {"link", ""},
                              {"price", "$450.00"}}}));
}

TEST_F(Extractors, VentureDesignArticles) {
  open("venture/list.html");
  // Kept apart because both calls expect it: the one with the default limit and the one with limit
  // 2.
  const Json first = Json{{"index", 0},
                          {"platform", "venturedesign"},
                          {"brand", "Venture Home"},
                          {"title", "Chair One"},
                          {"cover", at("/sites/venture/img/c1.jpg")},
                          {"link", at("/sites/venture/p/chair-1")}};
  // The third article shows that brand and link may both be missing. It has index 2 because the
  // article before it gives no record but is still counted.
  EXPECT_EQ(extract_venture_list_items(ctx_),
            Json::array({first, Json{{"index", 2},
                                     {"platform", "venturedesign"},
                                     {"brand", ""},
                                     {"title", "Table Three"},
                                     {"cover", at("/sites/venture/img/c3.jpg")},
                                     {"link", ""}}}));
  // The article without title and image uses up a place.
  EXPECT_EQ(extract_venture_list_items(ctx_, 2), Json::array({first}));
}

TEST_F(Extractors, AmazonResults) {
  // Created before open, so the two lines expected below must be all that is captured for opening
  // the page and the first extraction together.
  LogCapture logs;
  open("amazon/list.html");
  // These records have neither index nor platform; the ASIN identifies them. link is made absolute
  // with the page's address, but cover stays the relative path, so a caller that loads images has
  // to resolve it.
  const Json mouse = Json{{"asin", "B001"},
                          {"title", "Wireless Mouse"},
                          {"link", at("/dp/B001?ref=sr_1_1")},
                          {"cover", "/sites/amazon/img/B001.jpg"},
                          {"price", "$19.99"},
                          {"rating", "4.5 out of 5 stars"},
                          {"rating_count", "1,234"},
                          {"badge", "Best Seller"},
                          {"delivery", "FREE delivery Tue, Jun 4"},
                          {"coupon", "Save 5%"},
                          {"is_prime", true}};
  // Sponsored B002 blocks the organic B002; the repeated B001, the card without an ASIN and
  // the one without title and image give nothing.
  const Json expected = Json::array({mouse,
                                     Json{{"asin", "B004"},
                                          {"title", "USB Cable"},
                                          {"link", ""},
                                          {"cover", ""},
                                          {"price", "$5.49"},
                                          {"rating", ""},
                                          {"rating_count", ""},
                                          {"badge", ""},
                                          {"delivery", ""},
                                          {"coupon", ""},
                                          {"is_prime", false}},
                                     Json{{"asin", "B005"},
                                          {"title", "Desk Lamp"},
                                          {"link", "https://shop.example/dp/B005"},
                                          {"cover", "/sites/amazon/img/B005.jpg"},
                                          {"price", ""},
                                          {"rating", ""},
                                          {"rating_count", "87"},
                                          {"badge", ""},
                                          {"delivery", ""},
                                          {"coupon", ""},
                                          {"is_prime", false}}});
  // The default limit is 60 here, as the log line shows, and not the 50 of the JD and Douyin
  // extractors.
  EXPECT_EQ(extract_amazon_list_items(ctx_), expected);
  EXPECT_EQ(ctx_.scratchpad()["amazon_list_items"], expected);
  EXPECT_EQ(logs.texts(), (std::vector<std::string>{
                              "[extract_amazon_list_items] Extracting up to 60 Amazon items...",
                              "[extract_amazon_list_items] extracted=3"}));
  // The limit is tested after a record is added: 0 still gives one.
  EXPECT_EQ(extract_amazon_list_items(ctx_, 2, "a"), Json::array({expected[0], expected[1]}));
  // The first record is added, then the count of 1 is compared with 0 and the loop ends. A caller
  // that wants no records must therefore not make the call at all, since 0 does not switch it off.
  EXPECT_EQ(extract_amazon_list_items(ctx_, 0, "a"), Json::array({mouse}));

  // Without a page address the links stay as the page wrote them.
  driver_->edit = [](Json& capture) { capture["url"] = ""; };
  // The hook only empties the address in the capture. The cards are still read, so the record
  // survives and just its link stays relative.
  EXPECT_EQ(extract_amazon_list_items(ctx_, 1, "a")[0]["link"], "/dp/B001?ref=sr_1_1");
  driver_->edit = [](Json&) { throw RuntimeError("capture failed"); };
  // This hook replaces the one before it. A capture that throws costs no more than the page
  // address: the extractor carries on and returns the record. The Douyin extractor behaves
  // differently and lets the same error through.
  EXPECT_EQ(extract_amazon_list_items(ctx_, 1, "a")[0]["link"], "/dp/B001?ref=sr_1_1");
}

TEST_F(Extractors, DouyinCards) {
  LogCapture logs;
  open("dy/list.html");
  // Held in its own constant because the call with limit 0 expects exactly this record. The author
  // keeps the "@" found on the page, and rawText holds the card's words joined by single blanks.
  const Json video = Json{{"title", "Video one"},
                          {"author", "@author1"},
                          {"likes", "1.5万"},
                          {"cover", at("/sites/dy/img/7001.jpg")},
                          {"publish_time", "3天前"},
                          {"duration", "01:23"},
                          {"content_type", "视频"},
                          {"link", at("/video/7001")},
                          {"rawText", "Video one @author1 1.5万 3天前 01:23"}};
  // Covers come in two forms, since the second stays a relative path, so a caller cannot count on
  // absolute ones; the links that are present are absolute. The author is "author2" without an
  // "@", so the sign is neither added nor removed. The last card has only a cover and is still
  // kept, with every other field empty.
  const Json expected = Json::array({video,
                                     Json{{"title", "Gallery two"},
                                          {"author", "author2"},
                                          {"likes", ""},
                                          {"cover", "/sites/dy/img/7002.jpg"},
                                          {"publish_time", "2024-05-01"},
                                          {"duration", ""},
                                          {"content_type", "图文"},
                                          {"link", at("/sites/dy/note/7002")},
                                          {"rawText", "Gallery two author2 图文 2024-05-01 open"}},
                                     Json{{"title", ""},
                                          {"author", ""},
                                          {"likes", ""},
                                          {"cover", at("/sites/dy/img/7005.jpg")},
                                          {"publish_time", ""},
                                          {"duration", ""},
                                          {"content_type", ""},
                                          {"link", ""},
                                          {"rawText", ""}}});
  EXPECT_EQ(extract_dy_list_items(ctx_), expected);
  EXPECT_EQ(ctx_.scratchpad()["dy_list_items"], expected);
  EXPECT_EQ(logs.texts(),
            (std::vector<std::string>{"[extract_dy_list_items] Extracting up to 50 DY items...",
                                      "[extract_dy_list_items] extracted=3"}));
  // As with Amazon, the limit takes effect only after a record is added, so 0 gives one record and
  // 2 gives two.
  EXPECT_EQ(extract_dy_list_items(ctx_, 0, "d"), Json::array({video}));
  EXPECT_EQ(extract_dy_list_items(ctx_, 2, "d"), Json::array({expected[0], expected[1]}));

  // A failing capture reaches the caller and nothing is stored.
  driver_->edit = [](Json&) { throw RuntimeError("capture failed"); };
  // The error is not turned into an empty list, so callers of this extractor must be ready for a
  // throw where the Amazon one would return records.
  EXPECT_THROW(extract_dy_list_items(ctx_, 5, "fails"), RuntimeError);
  // No earlier call used this key, so its absence proves that the throw comes before the list is
  // stored.
  EXPECT_FALSE(ctx_.scratchpad().contains("fails"));
}

TEST_F(Extractors, PageWithoutCards) {
  using Extract = Json (*)(actions::ExecContext&, std::int64_t, const std::string&);
  // A function pointer carries no default arguments, so the loop has to pass limit and key itself.
  // The name is more than a label: it is also the text expected in brackets in the log, so name
  // and function must match in each row. An extractor with the same signature is covered by adding
  // a row.
  const std::pair<const char*, Extract> extractors[] = {
      {"extract_jd_list_items", &extract_jd_list_items},
      {"extract_tb_list_items", &extract_tb_list_items},
      {"extract_xhs_list_items", &extract_xhs_list_items},
      {"extract_jysk_list_items", &extract_jysk_list_items},
      {"extract_xxxlutz_list_items", &extract_xxxlutz_list_items},
      {"extract_vig_list_items", &extract_vig_list_items},
      {"extract_venture_list_items", &extract_venture_list_items},
      {"extract_amazon_list_items", &extract_amazon_list_items},
      {"extract_dy_list_items", &extract_dy_list_items},
  };
  open("empty.html");
  for (const auto& [name, extract] : extractors) {
    // Adds the extractor's name to a failure message, as all rows fail on the same lines.
    SCOPED_TRACE(name);
    // Created anew for each row, so one extractor's messages cannot count for the next.
    LogCapture logs;
    // An old value of another type is put under the key first. Finding [] afterwards proves that
    // the extractor wrote the empty list and did not just leave the key alone.
    ctx_.scratchpad()["out"] = "old";
    EXPECT_EQ(extract(ctx_, 10, "out"), Json::array());
    EXPECT_EQ(ctx_.scratchpad()["out"], Json::array());
    // Only the last info line is compared, because the line that announces the limit comes before
    // it.
    EXPECT_EQ(logs.texts("info").back(), std::string("[") + name + "] extracted=0");
    EXPECT_TRUE(logs.texts("error").empty());
  }
}

TEST_F(Extractors, AnswersThatAreNoListOfRecords) {
  // One page serves all the calls, since the hook below supplies the records. The page still
  // matters for its address, against which relative links are resolved.
  open("amazon/list.html");
  const std::string base = at("/sites/amazon/list.html");
  // What the list script answers, by test.
  Json answer;
  bool fail = false;
  // The hook holds answer and fail by reference, so the steps below change the script's result by
  // plain assignment and need not install a new hook.
  driver_->answer = [&](const std::string& script) -> std::optional<Json> {
    // The list scripts are told apart by the text "MAX" in them. Other scripts get no made-up
    // answer, so only the record list is replaced. A list script that lost this word would slip
    // past the hook and break the test.
    if (script.find("MAX") == std::string::npos) return std::nullopt;
    if (fail) throw RuntimeError("script failed");
    return answer;
  };

  // Card lists: a text (even a JSON text) or a map is no list.
  for (const Json& value : {Json(R"([{"title": "x"}])"), Json{{"title", "x"}}, Json(7)}) {
    answer = value;
    // Three kinds of answer pass through this one line, so the dumped value tells which of them
    // failed.
    EXPECT_EQ(extract_jd_list_items(ctx_), Json::array()) << value.dump();
  }
  {
    // The inner block limits the capture to one call, so the count of exactly one error below
    // cannot include messages from other steps.
    LogCapture logs;
    fail = true;
    // A throwing script does not reach the caller. It gives an empty list, which is stored like
    // any other result, so only the error line tells a failure from a page without cards.
    EXPECT_EQ(extract_tb_list_items(ctx_, 5, "tb"), Json::array());
    EXPECT_EQ(ctx_.scratchpad()["tb"], Json::array());
    // ASSERT guards the two reads of element 0 that follow.
    ASSERT_EQ(logs.texts("error").size(), 1u);
    // Only the start of the message and the script's own text are checked, which leaves the
    // wording between them free.
    EXPECT_TRUE(logs.texts("error")[0].starts_with("[extract_tb_list_items] JS exec failed: "));
    EXPECT_NE(logs.texts("error")[0].find("script failed"), std::string::npos);
    // Must be cleared before the next step, or the hook would go on throwing and never return the
    // answers set below.
    fail = false;
  }

  // Amazon: missing keys give empty texts and false, a present null stays, non-maps are dropped.
  answer = Json::array({Json{{"asin", "A1"}, {"price", nullptr}, {"link", "/dp/A1"}},
                        "not a record", Json{{"is_prime", "yes"}, {"link", nullptr}}});
  // link is the exception to the rule for nulls: the null price stays null, but the null link
  // becomes "". The text "yes" turns into true, so is_prime is a real boolean whatever the script
  // sent. Both records lack title and cover and are still kept, so the dropping of such cards seen
  // on the fixture page is not repeated on the answered list.
  EXPECT_EQ(extract_amazon_list_items(ctx_), Json::array({Json{{"asin", "A1"},
                                                               {"title", ""},
                                                               {"link", at("/dp/A1")},
                                                               {"cover", ""},
                                                               {"price", nullptr},
                                                               {"rating", ""},
                                                               {"rating_count", ""},
                                                               {"badge", ""},
                                                               {"delivery", ""},
                                                               {"coupon", ""},
                                                               {"is_prime", false}},
                                                          Json{{"asin", ""},
                                                               {"title", ""},
                                                               {"link", ""},
                                                               {"cover", ""},
                                                               {"price", ""},
                                                               {"rating", ""},
                                                               {"rating_count", ""},
                                                               {"badge", ""},
                                                               {"delivery", ""},
                                                               {"coupon", ""},
                                                               {"is_prime", true}}}));
  answer = Json{{"asin", "A1"}};
  // A single map is not taken as one record here, whereas the Douyin extractor below does so.
  EXPECT_EQ(extract_amazon_list_items(ctx_), Json::array());

  // Douyin: a map is one card, any other value none; false-like values become empty texts.
  LogCapture logs;
  // The relative link has no leading slash, so it is resolved against the page's directory: "v/1"
  // on /sites/amazon/list.html gives /sites/amazon/v/1. A null and the number 0 both count as
  // false and end as "".
  answer = Json{{"title", "Single"}, {"likes", nullptr}, {"author", 0}, {"link", "v/1"}};
  EXPECT_EQ(extract_dy_list_items(ctx_), Json::array({Json{{"title", "Single"},
                                                           {"author", ""},
                                                           {"likes", ""},
                                                           {"cover", ""},
                                                           {"publish_time", ""},
                                                           {"duration", ""},
                                                           {"content_type", ""},
                                                           {"link", at("/sites/amazon/v/1")},
                                                           {"rawText", ""}}}));
  answer = 3;
  EXPECT_EQ(extract_dy_list_items(ctx_), Json::array());
  // Both answers are wrapped and give the same warning, one line each. The wrapped map passes as a
  // record, while the wrapped 3 is no map and is dropped, which is why the warning alone does not
  // tell whether a record came out.
  EXPECT_EQ(
      logs.texts("warning"),
      (std::vector<std::string>{"[extract_dy_list_items] JS returned non-list, wrapping to list",
                                "[extract_dy_list_items] JS returned non-list, wrapping to list"}));
}

}  // namespace
}  // namespace gleanstack::crawler
