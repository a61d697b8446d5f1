/*
 * Tests TBSearchClient in two ways: by calling its request building and answer parsing directly,
 * and by running whole searches against a loopback gateway that recomputes the signature. The
 * small builders at the top make a working site configuration and well-formed answers, from which
 * a test departs in the one point it is about. Log capture runs beside most cases, since the
 * client reports several problems in its log and returns an empty list instead of throwing.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gleanstack/collector/serp/taobao.h"
#include "gleanstack/core/errors.h"
#include "gleanstack/core/text.h"
#include "tests/collector/search_services.h"
#include "tests/support/log_capture.h"

namespace gleanstack::collector {
namespace {

using ::gleanstack::testing::CannedAnswer;
using ::gleanstack::testing::LogCapture;
using ::gleanstack::testing::result_json;
using ::gleanstack::testing::SearchServiceStandIn;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kSecret = "tb-secret";

// The defaults give a client whose searches the gateway accepts. Passing std::nullopt as the
// secret keeps the app key but leaves the credential without a secret.
SearchSiteConfig tb_site(const std::string& base_url,
                         Json default_params = {{"adzone_id", 12345678}},
                         std::optional<std::string> secret = kSecret) {
  return {.base_url = base_url,
          .credential = ApiCredential{.api_key = "tb-app", .secret_key = secret},
          .timeout = 5.0,
          .default_params = std::move(default_params)};
}

// Expects an array, since total_results is taken from its size and so always agrees with the list.
Json tb_answer(const Json& products) {
  return {{"tbk_dg_material_optional_response",
           {{"total_results", products.size()}, {"result_list", {{"map_data", products}}}}}};
}

// The title, links and item_id all derive from n, so products in one answer can be told apart.
Json product(int n) {
  return {{"title", "商品 " + std::to_string(n)},
          {"click_url", "https://s.click.taobao.com/" + std::to_string(n)},
          {"pict_url", "https://img.alicdn.com/" + std::to_string(n) + ".jpg"},
          {"item_id", n},
          {"price", "99.00"},
          {"volume", 1200}};
}

class TBSearchTest : public ::testing::Test {
 protected:
  SearchServiceStandIn gateway_{SearchServiceStandIn::Kind::kTaobaoGateway, kSecret};
};

// A missing, zero, empty or null adzone_id must be refused in the constructor, before any search
// is tried.
TEST_F(TBSearchTest, ConstructionNeedsAPromotionSlot) {
  LogCapture logs;
  for (const Json& params : {Json::object(), Json{{"adzone_id", 0}}, Json{{"adzone_id", ""}},
                             Json{{"adzone_id", nullptr}}}) {
    SCOPED_TRACE(params.dump());
    try {
      TBSearchClient client(tb_site(gateway_.base_url(), params));
      // Reached only when the constructor did not throw, which is the failure this loop looks for.
      ADD_FAILURE() << "constructed";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "adzone_id is required for TBSearchClient");
    }
  }
  // The slot is valid here but there is no credential, which gives another kind of error than a
  // missing slot.
  EXPECT_THROW(
      TBSearchClient({.base_url = gateway_.base_url(), .default_params = {{"adzone_id", 1}}}),
      AttributeError);
  // A refused construction is reported by the exception alone; nothing is logged.
  EXPECT_THAT(logs.texts(), IsEmpty());

  const TBSearchClient text_slot(tb_site(gateway_.base_url(), {{"adzone_id", "mm_1"}}));
  EXPECT_EQ(text_slot.adzone_id, "mm_1");
  // A missing secret does not stop construction. It shows up when a search has to sign its
  // request, as the "no secret" case further down checks.
  const TBSearchClient no_secret(tb_site(gateway_.base_url(), {{"adzone_id", 1}}, std::nullopt));
  EXPECT_EQ(no_secret.app_secret, std::nullopt);
  EXPECT_EQ(no_secret.app_key, "tb-app");
}

TEST_F(TBSearchTest, RequestParameters) {
  const TBSearchClient client(tb_site(gateway_.base_url()));
  // The caller's names are translated: price_from becomes start_price and price_to becomes
  // end_price. The unknown "colour" is dropped, and page 2 with size 20 becomes page_no and
  // page_size.
  const Json params = client._build_request_params(
      "iPhone", 2, 20,
      {{"sort", "price_asc"}, {"price_to", nullptr}, {"price_from", 10}, {"colour", "red"}});
  std::vector<std::string> names;
  for (auto it = params.begin(); it != params.end(); ++it) names.push_back(it.key());
  // Checks the order as well as the names. The filters come in the builder's own order, with sort
  // last, although the caller gave it first.
  EXPECT_THAT(names,
              ElementsAre("method", "app_key", "sign_method", "timestamp", "v", "format", "q",
                          "page_no", "page_size", "adzone_id", "start_price", "end_price", "sort"));
  EXPECT_EQ(params["method"], "taobao.tbk.dg.material.optional");
  EXPECT_EQ(params["v"], "2.0");
  EXPECT_EQ(params["page_no"], 2);
  EXPECT_EQ(params["adzone_id"], 12345678);
  EXPECT_EQ(params["start_price"], 10);
  // A price given as null keeps its key with a null value, unlike the unknown option, which
  // disappears.
  EXPECT_EQ(params["end_price"], nullptr);
  EXPECT_EQ(client._get_search_path(), "/router/rest");
  EXPECT_EQ(client._build_request_headers()["Content-Type"], "application/x-www-form-urlencoded");
}

// Follows one search from its arguments to the form fields, the returned results and the log
// lines.
TEST_F(TBSearchTest, SignedRequestOnTheWire) {
  Json products = Json::array();
  for (int n = 1; n <= 12; ++n) products.push_back(product(n));
  gateway_.answer(tb_answer(products));
  // Site parameters are merged over the built ones before signing.
  TBSearchClient client(tb_site(gateway_.base_url(), {{"adzone_id", 123}, {"page_size", 50}}));
  LogCapture logs;
  const auto results =
      client
          .search("iPhone", 1, 20,
                  {{"price_from", 10}, {"price_to", nullptr}, {"has_coupon", true}})
          .get();

  const auto request = gateway_.last_request();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/router/rest");
  // "sign" comes last, after the parameters it covers. page_size and adzone_id keep their places,
  // so merging the site's parameters replaces values without moving keys.
  EXPECT_THAT(
      request.form_names(),
      ElementsAre("method", "app_key", "sign_method", "timestamp", "v", "format", "q", "page_no",
                  "page_size", "adzone_id", "start_price", "end_price", "has_coupon", "sign"));
  // The site's 50 wins over the 20 passed to search().
  EXPECT_EQ(request.form_value("page_size"), "50");
  EXPECT_EQ(request.form_value("adzone_id"), "123");
  // Null and true are sent as the words "None" and "True". The gateway signs the text it receives,
  // so the client must sign these same words and not another spelling.
  EXPECT_EQ(request.form_value("end_price"), "None");
  EXPECT_EQ(request.form_value("has_coupon"), "True");
  EXPECT_THAT(request.header("User-Agent"), HasSubstr("Chrome/120.0.0.0"));
  ASSERT_EQ(results.size(), 12u);  // the gateway accepted the signature

  const auto raw_lines = logs.texts("debug");
  // Other debug lines may be logged too, so the raw answer is found by its prefix, and its
  // presence is asserted before the iterator is read.
  const auto raw = std::find_if(raw_lines.begin(), raw_lines.end(),
                                [](const auto& t) { return t.starts_with("TB 原始响应: "); });
  ASSERT_NE(raw, raw_lines.end());
  // Twelve products run well past 800 characters, so the cut is really exercised.
  EXPECT_EQ(*raw, "TB 原始响应: " + cut_chars(json_text(tb_answer(products), false), 800));
  EXPECT_THAT(logs.texts("info"), ElementsAre("TB 搜索完成: query=iPhone, 返回 12 条结果"));
  // Neither the signature nor the secret may appear in a captured line, the raw answer included.
  for (const auto& text : logs.texts()) {
    EXPECT_THAT(text, Not(HasSubstr(request.form_value("sign"))));
    EXPECT_THAT(text, Not(HasSubstr(kSecret)));
  }
}

// The gateway refuses with status 200 and an error envelope, so the search does not throw. It logs
// the error, returns an empty list and still writes its completion line with a count of 0.
TEST_F(TBSearchTest, WrongSecretIsRefusedByTheGateway) {
  TBSearchClient client(tb_site(gateway_.base_url(), {{"adzone_id", 1}}, "not-the-secret"));
  LogCapture logs;
  EXPECT_THAT(client.search("q").get(), IsEmpty());
  EXPECT_THAT(logs.texts("error"), ElementsAre("TB API 错误 (code=25): Invalid signature"));
  EXPECT_THAT(logs.texts("info"), ElementsAre("TB 搜索完成: query=q, 返回 0 条结果"));
}

// Each case must make the search throw and leave exactly one error line that names the query and
// the cause.
TEST_F(TBSearchTest, FailuresAreLoggedOnceAndRaised) {
  // The message is a part of the expected error line, and sent tells whether the request should
  // reach the gateway at all. Without a secret the search fails while signing, so that case alone
  // expects no request.
  struct Case {
    const char* name;
    CannedAnswer answer;
    bool hold;
    std::optional<std::string> secret;
    std::string message;
    bool sent;
  };
  const std::vector<Case> cases = {
      {"no secret",
       {},
       false,
       std::nullopt,
       "argument 'app_secret' must be str, not NoneType",
       false},
      {"HTTP error", {.status = 500, .body = "{}"}, false, kSecret, "HTTP 500", true},
      {"non-JSON body",
       {.body = "oops", .content_type = "text/plain"},
       false,
       kSecret,
       "is not JSON",
       true},
      {"time-out", {}, true, kSecret, "timed out", true},
      {"answer that is a list",
       {.body = "[1, 2]"},
       false,
       kSecret,
       "argument 'data' must be dict, not list",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The gateway is shared by the cases and its list keeps growing, so arrivals are counted from
    // this point.
    const std::size_t before = gateway_.requests().size();
    gateway_.answer(c.answer);
    // Makes the gateway keep its answer back, so that the client runs into the short time limit
    // set below.
    if (c.hold) gateway_.hold();
    SearchSiteConfig site = tb_site(gateway_.base_url(), {{"adzone_id", 1}}, c.secret);
    if (c.hold) site.timeout = 0.3;  // the others keep 5 s, for a busy machine
    TBSearchClient client(std::move(site));
    LogCapture logs;
    EXPECT_THROW(client.search("q").get(), std::exception);
    const auto errors = logs.texts("error");
    // Must stop the test if it fails, because errors[0] is read next.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0], StartsWith("TB 搜索出错: query=q, error="));
    EXPECT_THAT(errors[0], HasSubstr(c.message));
    // A request whose client timed out may still be on its way.
    if (c.sent) {
      EXPECT_TRUE(gateway_.await_requests(before + 1));
    }
    // The wait above only ensures that at least one request came; this also rules out a repeated
    // one among those that have arrived.
    EXPECT_EQ(gateway_.requests().size() - before, c.sent ? 1u : 0u);
    // Ends the hold before the next case, which would otherwise time out as well. It changes
    // nothing when there was no hold.
    gateway_.release();
  }
}

// Feeds answers straight to the parser, without a request, and checks the number of results
// together with the one line logged above debug level.
TEST_F(TBSearchTest, AnswerMapping) {
  const TBSearchClient client(tb_site(gateway_.base_url()));
  struct Case {
    const char* name;
    const char* answer;
    std::size_t count;
    std::string level;  // of the one expected line, "" for none
    std::string line;
  };
  // Some inputs look alike but differ: an empty list still reports the gateway's own total, 57
  // here. An empty error text becomes "Unknown error", and a missing code prints as None. When
  // products come beside an error envelope, the products win and no error is logged.
  const std::vector<Case> cases = {
      {"empty answer", "{}", 0, "warning", "TB API: 没有结果，total_results=0"},
      {"no result list", R"({"tbk_dg_material_optional_response": {"total_results": 0}})", 0,
       "warning", "TB API: 没有结果，total_results=0"},
      {"empty products",
       R"({"tbk_dg_material_optional_response": {"total_results": 57,
                                                 "result_list": {"map_data": []}}})",
       0, "warning", "TB API: 没有结果，total_results=57"},
      {"error envelope without message", R"({"error_response": {"code": 15, "msg": ""}})", 0,
       "error", "TB API 错误 (code=15): Unknown error"},
      {"error envelope without code", R"({"error_response": {"msg": "Remote service error"}})", 0,
       "error", "TB API 错误 (code=None): Remote service error"},
      {"products beside an error envelope",
       R"({"error_response": {"code": 7},
           "tbk_dg_material_optional_response": {"result_list": {"map_data": [{"title": "a"}]}}})",
       1, "", ""},
      {"products that are a number",
       R"({"tbk_dg_material_optional_response": {"result_list": {"map_data": 5}}})", 0, "error",
       "TB 解析出错: 'int' object is not iterable"},
      {"products that are true",
       R"({"tbk_dg_material_optional_response": {"result_list": {"map_data": true}}})", 0, "error",
       "TB 解析出错: 'bool' object is not iterable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json answer = Json::parse(c.answer);
    LogCapture logs;
    EXPECT_EQ(client._parse_response(answer).size(), c.count);
    std::vector<std::string> lines;
    for (const auto& l : logs.lines()) {
      // Debug lines are left out here and checked on their own below, so that the expected list
      // holds a single line.
      if (l.level != "debug") lines.push_back(l.level + ": " + l.text);
    }
    if (c.level.empty()) {
      EXPECT_THAT(lines, IsEmpty());
      EXPECT_THAT(logs.texts("debug"), Contains("解析 TB 响应: 得到 1 条结果"));
    } else {
      EXPECT_THAT(lines, ElementsAre(c.level + ": " + c.line));
    }
    // An answer without results is logged in full at debug level, and as the sole debug line. The
    // cases whose product list is of a wrong kind are left out, as they end in a parsing error.
    if (c.count == 0 && !c.line.starts_with("TB 解析出错")) {
      EXPECT_THAT(logs.texts("debug"), ElementsAre("TB API 原始响应: " + json_text(answer, false)));
    }
  }

  // Failures that are not a missing key or a wrong kind reach the caller.
  for (const char* answer :
       {R"({"tbk_dg_material_optional_response": {"result_list": {"map_data": [{}, "text"]}}})",
        R"({"tbk_dg_material_optional_response": {"result_list": {"map_data": "abc"}}})",
        R"({"tbk_dg_material_optional_response": {"result_list": null}})",
        R"({"tbk_dg_material_optional_response": "text"})", R"({"error_response": null})"}) {
    SCOPED_TRACE(answer);
    // Text or null where an object is expected throws instead of giving an empty list. In the
    // first answer the bad second entry makes the whole call fail, though the empty product before
    // it is acceptable.
    EXPECT_THROW(client._parse_response(Json::parse(answer)), AttributeError);
  }
  // A null answer as a whole gives a different error type than a null inside it.
  EXPECT_THROW(client._parse_response(nullptr), TypeError);
}

TEST_F(TBSearchTest, ProductMapping) {
  const TBSearchClient client(tb_site(gateway_.base_url()));
  // Both links and both pictures are present, to show which one is taken: click_url goes before
  // item_url, white_image fills the snippet and pict_url the image. The "unused" key must turn up
  // in raw only.
  const Json full = Json::parse(R"({
      "title": "Apple iPhone 15", "click_url": "https://s.click.taobao.com/x",
      "item_url": "https://item.taobao.com/item.htm?id=1", "white_image": "https://img/w.jpg",
      "pict_url": "https://img/p.jpg", "item_id": 1, "category": 1512, "price": "5999.00",
      "volume": 3000, "shop_title": "Apple Store", "coupon": "满5000减300",
      "coupon_rate": "0.05", "seller_id": 2838892713, "is_tmall": true, "commission": "1.5",
      "commission_type": "MKT", "unused": 1})");
  // The second product has just an item_url and a null title; the third has an empty click_url and
  // nothing else.
  const auto results = client._parse_response(
      tb_answer({full, {{"item_url", "https://item/2"}, {"title", nullptr}}, {{"click_url", ""}}}));
  ASSERT_EQ(results.size(), 3u);
  Json expected = Json::parse(R"({
      "title": "Apple iPhone 15", "url": "https://s.click.taobao.com/x",
      "snippet": "https://img/w.jpg", "image": "https://img/p.jpg", "source": "taobao",
      "rank": 1,
      "extra": {"item_id": 1, "category": 1512, "price": "5999.00", "volume": 3000,
                "shop_title": "Apple Store", "coupon": "满5000减300", "coupon_rate": "0.05",
                "seller_id": 2838892713, "is_tmall": true, "commission": "1.5",
                "commission_type": "MKT"}})");
  // Taken from the input itself, since raw must hold the product unchanged, unknown keys included.
  expected["raw"] = full;
  // Comparing the dumped text also checks the order of the keys, in extra as well.
  EXPECT_EQ(result_json(results[0]).dump(), expected.dump());
  EXPECT_EQ(results[1].url, "https://item/2");
  // A title that is present but null stays null, while the third product, which has no title key,
  // gets an empty string.
  EXPECT_EQ(results[1].title, nullptr);
  EXPECT_EQ(results[1].rank, 2);
  // A missing is_tmall becomes false, whereas a missing price becomes null.
  EXPECT_EQ(results[1].extra["is_tmall"], false);
  EXPECT_EQ(results[1].extra["price"], nullptr);
  // extra has the same eleven keys even when the product supplies none of them, so a reader finds
  // each key and needs to test only its value.
  EXPECT_EQ(results[1].extra.size(), 11u);
  EXPECT_EQ(results[2].url, "");
  EXPECT_EQ(results[2].title, "");
  // Ranks follow the position in the answer, counted from 1.
  EXPECT_EQ(results[2].rank, 3);
  EXPECT_EQ(results[2].raw, Json({{"click_url", ""}}));
}

}  // namespace
}  // namespace gleanstack::collector
