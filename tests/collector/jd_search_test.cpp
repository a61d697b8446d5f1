#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gleanstack/collector/serp/jd.h"
#include "gleanstack/core/errors.h"
#include "gleanstack/core/regex.h"
#include "tests/collector/search_services.h"
#include "tests/support/log_capture.h"

namespace gleanstack::collector {
namespace {

using ::gleanstack::testing::CannedAnswer;
using ::gleanstack::testing::LogCapture;
using ::gleanstack::testing::result_json;
using ::gleanstack::testing::results_json;
using ::gleanstack::testing::SearchServiceStandIn;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kSecret = "jd-secret";

SearchSiteConfig jd_site(const std::string& base_url, Json default_params = Json::object(),
                         std::optional<std::string> secret = kSecret) {
  return {.base_url = base_url,
          .credential = ApiCredential{.api_key = "jd-app", .secret_key = secret},
          .timeout = 5.0,
          .default_params = std::move(default_params)};
}

// A goods-query answer as the gateway sends it: the query result as JSON text.
Json jd_answer(const Json& goods, const Json& code = 200) {
  const Json query_result = {
      {"code", code}, {"message", "success"}, {"data", {{"goodsResp", goods}}}};
  return {{"jd_union_open_goods_query_responce",
           {{"code", "0"}, {"queryResult", json_compact(query_result)}}}};
}

std::vector<std::string> texts_starting(const LogCapture& logs, const std::string& level,
                                        const std::string& prefix) {
  std::vector<std::string> found;
  for (const auto& text : logs.texts(level)) {
    if (text.starts_with(prefix)) found.push_back(text);
  }
  return found;
}

class JDSearchTest : public ::testing::Test {
 protected:
  SearchServiceStandIn gateway_{SearchServiceStandIn::Kind::kJdGateway, kSecret};
};

TEST_F(JDSearchTest, ConstructionReadsCredentialAndToken) {
  LogCapture logs;
  const JDSearchClient client(jd_site(gateway_.base_url(), {{"access_token", "tok"}}));
  EXPECT_EQ(client.app_key, "jd-app");
  EXPECT_EQ(client.app_secret, kSecret);
  EXPECT_EQ(client.access_token, "tok");
  EXPECT_THAT(logs.texts("info"),
              ElementsAre("初始化 JDSearchClient: base_url=" + gateway_.base_url()));

  const JDSearchClient without(jd_site(gateway_.base_url()));
  EXPECT_EQ(without.access_token, nullptr);

  logs.clear();
  EXPECT_THROW(JDSearchClient({.base_url = gateway_.base_url()}), AttributeError);
  SearchSiteConfig no_params = jd_site(gateway_.base_url());
  no_params.default_params = nullptr;
  EXPECT_THROW(JDSearchClient{std::move(no_params)}, AttributeError);
  EXPECT_THAT(logs.texts(), IsEmpty());
}

TEST_F(JDSearchTest, BusinessParameters) {
  const JDSearchClient client(jd_site(gateway_.base_url()));
  struct Case {
    Json kwargs;
    std::string param_json;
  };
  const std::vector<Case> cases = {
      {Json::object(), R"({"goodsReqDTO":{"keyword":"iPhone","pageIndex":1,"pageSize":20}})"},
      {{{"has_coupon", false}, {"is_self", "yes"}},
       R"({"goodsReqDTO":{"keyword":"iPhone","pageIndex":1,"pageSize":20,"isCoupon":0,"isJD":1}})"},
      {{{"has_coupon", nullptr}, {"is_self", nullptr}, {"colour", "red"}},
       R"({"goodsReqDTO":{"keyword":"iPhone","pageIndex":1,"pageSize":20}})"},
      {{{"price_to", "100"}, {"price_from", 0}},
       R"({"goodsReqDTO":{"keyword":"iPhone","pageIndex":1,"pageSize":20,"priceFrom":0,"priceTo":"100"}})"},
      {{{"price_from", 99.5}, {"price_to", 100.0}, {"has_coupon", 2}},
       R"({"goodsReqDTO":{"keyword":"iPhone","pageIndex":1,"pageSize":20,"priceFrom":99.5,"priceTo":100.0,"isCoupon":1}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kwargs.dump());
    EXPECT_EQ(client._build_request_params("iPhone", 1, 20, c.kwargs)["param_json"], c.param_json);
  }
  EXPECT_EQ(client._build_request_params("苹果手机", 2, 10, Json::object())["param_json"],
            R"({"goodsReqDTO":{"keyword":"苹果手机","pageIndex":2,"pageSize":10}})");
  EXPECT_EQ(client._build_biz_params("q", 3, 5, {{"is_self", 0}}),
            Json::parse(R"({"goodsReqDTO":{"keyword":"q","pageIndex":3,"pageSize":5,"isJD":0}})"));
}

TEST_F(JDSearchTest, SystemParametersAndDefaultParams) {
  struct Case {
    Json default_params;
    std::vector<std::string> names;
  };
  const std::vector<std::string> system = {"method", "app_key",     "timestamp", "v",
                                           "format", "sign_method", "param_json"};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> names = system;
    names.insert(names.end(), more.begin(), more.end());
    return names;
  };
  const std::vector<Case> cases = {
      {Json::object(), system},
      {{{"access_token", "tok"}}, with({"access_token"})},
      {{{"access_token", nullptr}}, system},
      {{{"access_token", ""}}, system},
      {{{"site_id", "7"}, {"method", "other"}, {"timestamp", "never"}, {"access_token", "t"}},
       with({"access_token", "site_id"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.default_params.dump());
    const JDSearchClient client(jd_site(gateway_.base_url(), c.default_params));
    const Json params = client._build_request_params("q", 1, 20, Json::object());
    std::vector<std::string> names;
    for (auto it = params.begin(); it != params.end(); ++it) names.push_back(it.key());
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(params["method"], "jd.union.open.goods.query");
    EXPECT_TRUE(Regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})")
                    .fullmatch(params["timestamp"].get<std::string>())
                    .has_value());
    EXPECT_EQ(params["v"], "1.0");
    EXPECT_EQ(params["format"], "json");
    EXPECT_EQ(params["sign_method"], "md5");
  }
  SearchSiteConfig keyless = jd_site(gateway_.base_url());
  keyless.credential->api_key.reset();
  EXPECT_EQ(JDSearchClient(std::move(keyless))
                ._build_request_params("q", 1, 20, Json::object())["app_key"],
            nullptr);
}

TEST_F(JDSearchTest, SignedRequestOnTheWire) {
  gateway_.answer(jd_answer(Json::array({{{"skuName", "苹果手机"}, {"skuId", "100"}}})));
  JDSearchClient client(jd_site(gateway_.base_url(), {{"access_token", "tok-9"}}));
  LogCapture logs;
  const auto results = client.search("手机", 2, 10, {{"has_coupon", true}}).get();

  const auto request = gateway_.last_request();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/routerjson");
  EXPECT_THAT(request.form_names(),
              ElementsAre("method", "app_key", "timestamp", "v", "format", "sign_method",
                          "param_json", "access_token", "sign"));
  EXPECT_EQ(request.form_value("app_key"), "jd-app");
  EXPECT_EQ(request.form_value("access_token"), "tok-9");
  EXPECT_EQ(request.form_value("param_json"),
            R"({"goodsReqDTO":{"keyword":"手机","pageIndex":2,"pageSize":10,"isCoupon":1}})");
  EXPECT_EQ(request.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_THAT(request.header("User-Agent"), HasSubstr("Chrome/120.0.0.0 Safari/537.36"));

  // The gateway accepted the signature, so the goods came back.
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].title, "苹果手机");
  EXPECT_EQ(results[0].url, "https://item.jd.com/100.html");

  const auto params_lines = texts_starting(logs, "debug", "JD 请求参数: ");
  ASSERT_EQ(params_lines.size(), 1u);
  const std::string& line = params_lines[0];
  EXPECT_THAT(line, HasSubstr(R"("access_token": "******")"));
  EXPECT_THAT(line, HasSubstr(R"("sign": "******")"));
  EXPECT_THAT(line, HasSubstr(R"("app_key": "jd-app")"));
  EXPECT_THAT(line, Not(HasSubstr("tok-9")));
  EXPECT_THAT(line, Not(HasSubstr(request.form_value("sign"))));
  EXPECT_THAT(line, Not(HasSubstr("param_json")));
  for (const auto& text : logs.texts()) {
    EXPECT_THAT(text, Not(HasSubstr(request.form_value("sign"))));
    EXPECT_THAT(text, Not(HasSubstr(kSecret)));
  }
  EXPECT_THAT(logs.texts("debug"), Contains(StartsWith("JD 原始响应: {\"jd_union_open")));
  EXPECT_THAT(logs.texts("info"), ElementsAre("JD 搜索完成: query=手机, 返回 1 条结果"));
}

TEST_F(JDSearchTest, WrongSecretIsRefusedByTheGateway) {
  JDSearchClient client(jd_site(gateway_.base_url(), Json::object(), "not-the-secret"));
  LogCapture logs;
  EXPECT_THAT(client.search("q").get(), IsEmpty());
  EXPECT_THAT(logs.texts("error"), ElementsAre("JD API error_response: code=1000 msg=签名错误"));
  EXPECT_THAT(logs.texts("info"), ElementsAre("JD 搜索完成: query=q, 返回 0 条结果"));
}

TEST_F(JDSearchTest, MissingSecretFailsEverySearchBeforeSending) {
  JDSearchClient client(jd_site(gateway_.base_url(), Json::object(), std::nullopt));
  LogCapture logs;
  EXPECT_THROW(client.search("q").get(), TypeError);
  const auto errors = logs.texts("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], StartsWith("JD 搜索出错: query=q, error=argument 'app_secret' must be "
                                    "str, not NoneType"));
  EXPECT_TRUE(gateway_.requests().empty());
}

TEST_F(JDSearchTest, ErrorAnswersOfTheGatewayRaise) {
  struct Case {
    const char* name;
    CannedAnswer answer;
    bool hold;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"HTTP error", {.status = 502, .body = "{}"}, false, "HTTP 502"},
      {"non-JSON body",
       {.body = "<html>maintenance</html>", .content_type = "text/html"},
       false,
       "is not JSON"},
      {"time-out", {}, true, "timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gateway_.answer(c.answer);
    if (c.hold) gateway_.hold();
    SearchSiteConfig site = jd_site(gateway_.base_url(), {{"access_token", "tok"}});
    if (c.hold) site.timeout = 0.3;  // the others keep 5 s, for a busy machine
    JDSearchClient client(std::move(site));
    LogCapture logs;
    EXPECT_THROW(client.search("q").get(), std::exception);
    const auto errors = logs.texts("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0], StartsWith("JD 搜索出错: query=q, error="));
    EXPECT_THAT(errors[0], HasSubstr(c.message));
    EXPECT_THAT(errors[0], Not(HasSubstr("tok")));
    gateway_.release();
  }
}

TEST_F(JDSearchTest, AnswerEnvelopes) {
  const JDSearchClient client(jd_site(gateway_.base_url()));
  const Json item = {{"skuName", "A"}, {"skuId", "1"}};
  const Json query_result = {{"code", 200}, {"data", {{"goodsResp", {item}}}}};
  struct Case {
    const char* name;
    Json answer;
    std::size_t count;
    std::string level;  // of the expected line; "" for none beyond debug
    std::string line;   // its beginning
  };
  const std::vector<Case> cases = {
      {"error envelope wins",
       {{"error_response", {{"code", 403}, {"zh_desc", ""}, {"sub_msg", "denied"}}},
        {"jd_union_open_goods_query_responce", {{"queryResult", query_result}}}},
       0,
       "error",
       "JD API error_response: code=403 msg=denied"},
      {"second envelope spelling",
       {{"jd_union_open_goods_query_responce", Json::object()},
        {"jd_union_open_goods_query_response", {{"queryResult", query_result}}}},
       1,
       "",
       ""},
      {"first spelling wins when both are set",
       {{"jd_union_open_goods_query_responce", {{"result", query_result}}},
        {"jd_union_open_goods_query_response", {{"queryResult", "{"}}}},
       1,
       "",
       ""},
      {"query result as text", jd_answer({item}), 1, "", ""},
      {"undecodable query result",
       {{"jd_union_open_goods_query_responce", {{"queryResult", "{"}}}},
       0,
       "error",
       "JD queryResult JSON 解析失败: "},
      {"empty query result and no result",
       {{"jd_union_open_goods_query_responce", {{"queryResult", Json::object()}}}},
       0,
       "warning",
       R"(JD API: 没有 queryResult/result 字段，resp_root={"queryResult": {}})"},
      {"query result decoding to a list",
       {{"jd_union_open_goods_query_responce", {{"queryResult", "[1]"}}}},
       0,
       "error",
       "JD queryResult 类型异常: <class 'list'>"},
      {"code as text", jd_answer({item}, "200"), 1, "", ""},
      {"code 0", jd_answer({item}, "0"), 0, "error", "JD 业务错误: code=0, message=success"},
      {"code 403", jd_answer({item}, 403), 0, "error", "JD 业务错误: code=403, message=success"},
      {"no code",
       {{"jd_union_open_goods_query_responce", {{"queryResult", {{"data", Json::object()}}}}}},
       0,
       "error",
       "JD 业务错误: code=None, message=None"},
      {"goodsResp holding one map", jd_answer(item), 1, "", ""},
      {"goodsResp empty", jd_answer(Json::array()), 0, "", ""},
      {"goodsList",
       {{"jd_union_open_goods_query_responce",
         {{"queryResult", {{"code", "200"}, {"data", {{"goodsList", {item, item, item}}}}}}}}},
       3,
       "",
       ""},
      {"no goods list",
       {{"jd_union_open_goods_query_responce",
         {{"queryResult", {{"code", "200"}, {"data", {{"total", 0}}}}}}}},
       0,
       "warning",
       R"(JD API: data 中未找到 goodsResp/goodsList，data={"total": 0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    const auto results = client._parse_response(c.answer);
    EXPECT_EQ(results.size(), c.count);
    for (std::size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i].rank, i + 1);
    if (c.level.empty()) {
      EXPECT_THAT(logs.texts("warning"), IsEmpty());
      EXPECT_THAT(logs.texts("error"), IsEmpty());
      EXPECT_THAT(logs.texts("debug"),
                  Contains("解析 JD 响应: 得到 " + std::to_string(c.count) + " 条结果"));
    } else {
      EXPECT_THAT(logs.texts(c.level), ElementsAre(StartsWith(c.line)));
    }
  }

  // The goods node is quoted cut to 400 characters.
  LogCapture logs;
  const Json long_node = {{"note", std::string(1000, 'x')}};
  client._parse_response({{"jd_union_open_goods_query_responce",
                           {{"queryResult", {{"code", 200}, {"data", long_node}}}}}});
  const auto warnings = logs.texts("warning");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "JD API: data 中未找到 goodsResp/goodsList，data=" +
                             json_text(long_node, false).substr(0, 400));
  EXPECT_THROW(client._parse_response(Json::array()), TypeError);
}

TEST_F(JDSearchTest, ItemMapping) {
  const JDSearchClient client(jd_site(gateway_.base_url()));
  struct Case {
    const char* name;
    const char* item;
    const char* expected;  // fields of the result that the case checks
  };
  const std::vector<Case> cases = {
      {"name only", R"({"skuName": "A"})",
       R"({"title": "A", "url": "", "image": "", "snippet": "",
           "extra": {"sku_id": null, "price": null, "lowest_price": null,
                     "lowest_coupon_price": null, "coupon_info": {}, "shop_name": null,
                     "brand_name": null}})"},
      {"null name", R"({"skuName": null})", R"({"title": null})"},
      {"no name", R"({})", R"({"title": ""})"},
      {"sku id gives the item page", R"({"skuId": "123"})",
       R"({"url": "https://item.jd.com/123.html"})"},
      {"empty sku id", R"({"skuId": ""})", R"({"url": ""})"},
      {"protocol-relative material address",
       R"({"materialUrl": "//union-click.jd.com/jdc?d=1", "skuId": "9"})",
       R"({"url": "https://union-click.jd.com/jdc?d=1"})"},
      {"material address without scheme", R"({"materialUrl": "item.jd.com/9.html"})",
       R"({"url": "https://item.jd.com/9.html"})"},
      {"http material address", R"({"materialUrl": "http://a.example/x"})",
       R"({"url": "http://a.example/x"})"},
      {"image from the first list element",
       R"({"imageInfo": {"imageList": [{"url": "https://img/1.jpg"}, {"url": "x"}]}})",
       R"({"image": "https://img/1.jpg"})"},
      {"image from urlInfo of the first element",
       R"({"imageInfo": {"imageList": [{"urlInfo": {"url": "https://img/2.jpg"}}]}})",
       R"({"image": "https://img/2.jpg"})"},
      {"white image when the list is empty",
       R"({"imageInfo": {"imageList": [], "whiteImage": "https://img/w.jpg"}})",
       R"({"image": "https://img/w.jpg"})"},
      {"white image when there is no list", R"({"imageInfo": {"whiteImage": "https://img/w.jpg"}})",
       R"({"image": "https://img/w.jpg"})"},
      {"image from a map-form list",
       R"({"imageInfo": {"imageList": {"urlInfo": {"url": "https://img/3.jpg"}},
                         "whiteImage": "https://img/w.jpg"}})",
       R"({"image": "https://img/3.jpg"})"},
      {"first list element not a map",
       R"({"imageInfo": {"imageList": ["text"], "whiteImage": "w"}})", R"({"image": ""})"},
      {"image list of another kind", R"({"imageInfo": {"imageList": 5, "whiteImage": "w"}})",
       R"({"image": ""})"},
      {"prices, coupon, shop, brand and document",
       R"({"skuId": "7",
           "priceInfo": {"price": 99.5, "lowestPrice": 90, "lowestCouponPrice": 80},
           "couponInfo": {"couponList": []}, "shopInfo": {"shopName": "京东自营"},
           "brandName": "Apple", "documentInfo": {"document": "卖点"}})",
       R"({"snippet": "卖点", "source": "jd",
           "extra": {"sku_id": "7", "price": 99.5, "lowest_price": 90,
                     "lowest_coupon_price": 80, "coupon_info": {"couponList": []},
                     "shop_name": "京东自营", "brand_name": "Apple"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json item = Json::parse(c.item);
    const Json expected = Json::parse(c.expected);
    const auto results = client._parse_response(jd_answer({item}));
    ASSERT_EQ(results.size(), 1u);
    const Json got = result_json(results[0]);
    for (auto it = expected.begin(); it != expected.end(); ++it) {
      // dump() compares the order of entries too.
      EXPECT_EQ(got[it.key()].dump(), it.value().dump()) << it.key();
    }
    EXPECT_EQ(got["raw"], item);
  }

  // Items that end the whole mapping.
  for (const Json& bad : {Json(nullptr), Json(5), Json{{"skuId", 5}},
                          Json{{"skuId", 5}, {"materialUrl", "https://x"}},
                          Json{{"materialUrl", 7}}, Json{{"priceInfo", "cheap"}}}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_ANY_THROW(client._parse_response(jd_answer({{{"skuName", "ok"}}, bad})));
  }
}

TEST_F(JDSearchTest, OneBadItemFailsTheSearch) {
  gateway_.answer(jd_answer(
      {{{"skuName", "ok"}, {"skuId", "1"}}, {{"skuId", 5}, {"materialUrl", "https://x"}}}));
  JDSearchClient client(jd_site(gateway_.base_url()));
  LogCapture logs;
  try {
    client.search("q").get();
    ADD_FAILURE() << "no error";
  } catch (const TypeError& e) {
    EXPECT_THAT(e.what(), HasSubstr("sku_id"));
  }
  EXPECT_THAT(logs.texts("error"),
              ElementsAre(StartsWith(
                  "JD 搜索出错: query=q, error=argument 'sku_id' must be str, not int")));
}

TEST(JDProductUrlTest, FromSkuId) {
  EXPECT_EQ(JDSearchClient::_build_product_url("100012043978"),
            "https://item.jd.com/100012043978.html");
  EXPECT_EQ(JDSearchClient::_build_product_url(""), "");
  EXPECT_EQ(JDSearchClient::_build_product_url(nullptr), "");
  EXPECT_THROW(JDSearchClient::_build_product_url(123), TypeError);
}

}  // namespace
}  // namespace gleanstack::collector
