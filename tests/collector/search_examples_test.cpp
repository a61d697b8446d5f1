#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/collector/search_services.h"
#include "tests/support/process.h"

namespace gleanstack::collector {
namespace {

using ::gleanstack::testing::CannedAnswer;
using ::gleanstack::testing::ProgramOutput;
using ::gleanstack::testing::run_program;
using ::gleanstack::testing::SearchServiceStandIn;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Kind = SearchServiceStandIn::Kind;

// The newline is part of the rule because output is compared as exact text, byte for byte.
const std::string kRule = std::string(60, '=') + "\n";

// Heading of an example's output. The failure test also relies on it being printed before the
// first search, since it is all that remains on standard output there.
std::string banner(const std::string& title) { return kRule + title + "\n" + kRule; }

// The example program and the services it would reach, on loopback. The stand-ins expect the
// placeholder credentials that the examples carry by default.
class SearchExamplesTest : public ::testing::Test {
 protected:
  // Starts the program through env, which takes leading NAME=value words as environment settings
  // and the first other word as the command. The order is therefore fixed: settings, program,
  // program arguments.
  ProgramOutput run(const std::string& program, const std::vector<std::string>& args = {},
                    const std::vector<std::string>& more_env = {}) {
    std::vector<std::string> argv = {"/usr/bin/env", "GLEANSTACK_SERP_BASE_URL=" + serp_.base_url(),
                                     "GLEANSTACK_INHOUSE_BASE_URL=" + inhouse_.base_url(),
                                     "GLEANSTACK_JD_BASE_URL=" + jd_.base_url(),
                                     "GLEANSTACK_TB_BASE_URL=" + tb_.base_url()};
    // Added after the base URLs, so a repeated name would take the later value, and before the
    // program, since env would hand anything after it to the program as an argument.
    argv.insert(argv.end(), more_env.begin(), more_env.end());
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, std::chrono::seconds(60));
  }
  ProgramOutput run_example(const std::string& name,
                            const std::vector<std::string>& more_env = {}) {
    // The name is the runner's sole argument; with any other count it would print its usage line
    // and exit with 2.
    return run(GLEANSTACK_SEARCH_EXAMPLE_RUNNER, {name}, more_env);
  }
  std::size_t requests_sent() const {
    return serp_.requests().size() + inhouse_.requests().size() + jd_.requests().size() +
           tb_.requests().size();
  }

  // If one of these differed from what the example sends, serp_ and inhouse_ would answer HTTP
  // 401, while jd_ and tb_ would answer status 200 with an error envelope.
  SearchServiceStandIn serp_{Kind::kSerpProvider, "fill_in_query_code_now"};
  SearchServiceStandIn inhouse_{Kind::kInhouse, "fill_in_backend_access_word"};
  SearchServiceStandIn jd_{Kind::kJdGateway, "fill_in_shop_words"};
  SearchServiceStandIn tb_{Kind::kTaobaoGateway, "fill_in_mall_words"};
};

// Runs the examples program itself, without arguments, rather than the runner: it prints a list of
// clients and makes no search.
TEST_F(SearchExamplesTest, ProgramListsTheClientsAndSendsNothing) {
  const ProgramOutput output = run(GLEANSTACK_SEARCH_EXAMPLES);
  EXPECT_EQ(output.exit_code, 0) << output.err;
  const std::string stars = std::string(60, '*') + "\n";
  EXPECT_EQ(output.out, "\n\n" + stars + "GleanStack Collector 模块使用示例\n" + stars +
                            "\n示例代码（已注释，需要实际的 API Key 才能运行）\n"
                            "\n可用的搜索客户端:\n"
                            "  1. GoogleSearchClient    - Google 搜索\n"
                            "  2. BingSearchClient      - Bing 搜索\n"
                            "  3. DuckDuckGoSearchClient - DuckDuckGo 搜索\n"
                            "  4. InhouseQueryClient  - 内部搜索服务\n"
                            "  5. JDSearchClient        - 京东搜索\n"
                            "  6. TBSearchClient        - 淘宝搜索\n"
                            "\n请取消注释对应的函数调用，并提供有效的 API Key\n");
  EXPECT_EQ(requests_sent(), 0u);
}

// Seven hits are served to separate the two limits: the count line reports all 7, but the details
// stop after the fifth.
TEST_F(SearchExamplesTest, GoogleExampleShowsFiveOfSevenResults) {
  Json hits = Json::array();
  hits.push_back({{"title", "Python Tutorial"},
                  {"link", "https://docs.python.org/3/tutorial/"},
                  {"snippet", std::string(30, 's')},
                  {"position", 1}});
  std::string long_snippet;
  // The character takes three bytes in UTF-8, so the snippet is 250 characters but 750 bytes long,
  // which tells a cut by characters from a cut by bytes.
  for (int i = 0; i < 250; ++i) long_snippet += "字";
  hits.push_back({{"title", "Learn"},
                  {"link", "https://learn.example"},
                  {"snippet", long_snippet},
                  {"position", 2}});
  for (int n = 3; n <= 7; ++n) {
    hits.push_back({{"title", "T" + std::to_string(n)},
                    {"link", "https://t.example"},
                    {"snippet", "s"},
                    {"position", n}});
  }
  serp_.answer({{"organic_results", hits}});
  const ProgramOutput output = run_example("example_google_search");
  EXPECT_EQ(output.exit_code, 0) << output.err;

  // The dots follow a snippet even when nothing was cut, as with the 30 letters of the first hit.
  // substr counts bytes, so 300 bytes stand for the first 100 three-byte characters, the length
  // the example prints.
  std::string expected = banner("示例 1: Google 搜索") +
                         "\n搜索关键词: python programming tutorial\n找到 7 条结果\n\n"
                         "结果 #1\n  标题  : Python Tutorial\n"
                         "  链接  : https://docs.python.org/3/tutorial/\n"
                         "  摘要  : " +
                         std::string(30, 's') +
                         "...\n  排名  : 1\n\n"
                         "结果 #2\n  标题  : Learn\n  链接  : https://learn.example\n"
                         "  摘要  : " +
                         long_snippet.substr(0, 300) + "...\n  排名  : 2\n\n";
  // Hits 6 and 7 are left out here although they are part of the reported 7.
  for (int n = 3; n <= 5; ++n) {
    const std::string k = std::to_string(n);
    expected += "结果 #" + k + "\n  标题  : T" + k + "\n  链接  : https://t.example\n" +
                "  摘要  : s...\n  排名  : " + k + "\n\n";
  }
  EXPECT_EQ(output.out, expected);

  const auto request = serp_.last_request();
  EXPECT_EQ(request.query_value("q"), "python programming tutorial");
  EXPECT_EQ(request.query_value("engine"), "google");
  EXPECT_EQ(request.query_value("hl"), "en");
  EXPECT_EQ(request.query_value("gl"), "us");
}

// Bing hits come under web_results, and the second one carries its address as "url" instead of
// "link". Both have to end up on the printed link line.
TEST_F(SearchExamplesTest, BingExample) {
  serp_.answer(Json::parse(R"({"web_results": [
      {"title": "Machine learning", "link": "https://en.wikipedia.org/wiki/Machine_learning"},
      {"title": "ML course", "url": "https://course.example"}]})"));
  const ProgramOutput output = run_example("example_bing_search");
  EXPECT_EQ(output.exit_code, 0) << output.err;
  EXPECT_EQ(output.out, banner("示例 2: Bing 搜索") +
                            "\n搜索关键词: machine learning\n找到 2 条结果\n\n"
                            "结果 #1\n  标题: Machine learning\n"
                            "  链接: https://en.wikipedia.org/wiki/Machine_learning\n\n"
                            "结果 #2\n  标题: ML course\n  链接: https://course.example\n\n");
  EXPECT_EQ(serp_.last_request().query_value("engine"), "bing");
}

// The second item has no score, which must not keep it from being listed.
TEST_F(SearchExamplesTest, InhouseExample) {
  inhouse_.answer(Json::parse(R"({"code": 0, "message": "success", "data": {"total": 2,
      "items": [{"title": "Laptop", "url": "https://shop/laptop", "score": 1.0},
                {"title": "Phone", "url": "https://shop/phone"}]}})"));
  const ProgramOutput output = run_example("example_inhouse_query");
  EXPECT_EQ(output.exit_code, 0) << output.err;
  EXPECT_EQ(output.out, banner("示例 3: 内部搜索服务") +
                            "\n搜索关键词: product search\n找到 2 条结果\n\n"
                            "结果 #1: Laptop (https://shop/laptop)\n"
                            "结果 #2: Phone (https://shop/phone)\n");
  // Compared as text and not as parsed JSON, so the order of the keys and the compact form without
  // spaces are checked as well.
  EXPECT_EQ(inhouse_.last_request().body, R"({"query":"product search","offset":0,"limit":20,)"
                                          R"("filter":{"category":"electronics"}})");
}

TEST_F(SearchExamplesTest, JdExample) {
  jd_.answer(Json::parse(R"({"jd_union_open_goods_query_responce": {"code": "0",
      "queryResult": "{\"code\":200,\"data\":{\"goodsResp\":[{\"skuName\":\"Apple iPhone 15\",\"skuId\":\"100\",\"priceInfo\":{\"price\":5999.0},\"imageInfo\":{\"imageList\":[{\"url\":\"https://img/1.jpg\"}]}},{\"skuName\":\"Case\",\"materialUrl\":\"//jd.example/2\"}]}}"}})"));
  const ProgramOutput output = run_example("example_jd_search");
  EXPECT_EQ(output.exit_code, 0) << output.err;
  EXPECT_EQ(output.out, banner("示例 4: 京东搜索") +
                            "\n搜索关键词: iPhone\n找到 2 条结果\n\n"
                            "结果 #1\n  标题  : Apple iPhone 15\n"
                            "  链接  : https://item.jd.com/100.html\n  价格  : 5999.0\n"
                            "  图片  : https://img/1.jpg\n\n"
                            "结果 #2\n  标题  : Case\n  链接  : https://jd.example/2\n"
                            "  价格  : None\n\n");
  // The gateway checked the signature made with the example's app secret.
  const auto request = jd_.last_request();
  // form_value() returns the text "<absent>" for a field that was not sent, so the second check
  // proves that access_token is left out rather than sent empty.
  EXPECT_EQ(request.form_value("app_key"), "fill_in_shop_id");
  EXPECT_EQ(request.form_value("access_token"), "<absent>");
}

// The second product has no click_url, so its item_url is printed instead. Missing price and
// volume print as None, while a missing picture drops its line. The price stays "5399.00" because
// it arrives as text.
TEST_F(SearchExamplesTest, TaobaoExample) {
  tb_.answer(Json::parse(R"({"tbk_dg_material_optional_response": {"total_results": 2,
      "result_list": {"map_data": [
        {"title": "iPhone 15", "click_url": "https://s.click/1", "price": "5399.00",
         "volume": 1800, "pict_url": "https://img/1.jpg"},
        {"title": "iPhone 壳", "item_url": "https://item/2"}]}}})"));
  const ProgramOutput output = run_example("example_tb_search");
  EXPECT_EQ(output.exit_code, 0) << output.err;
  EXPECT_EQ(output.out, banner("示例 5: 淘宝搜索") +
                            "\n搜索关键词: iPhone\n找到 2 条结果\n\n"
                            "结果 #1\n  标题  : iPhone 15\n  链接  : https://s.click/1\n"
                            "  价格  : 5399.00\n  销量  : 1800\n  图片  : https://img/1.jpg\n\n"
                            "结果 #2\n  标题  : iPhone 壳\n  链接  : https://item/2\n"
                            "  价格  : None\n  销量  : None\n\n");
  EXPECT_EQ(tb_.last_request().form_value("adzone_id"), "12345678");
}

// Four JD products against none from Taobao: the count line says 4, three products are listed, and
// the Taobao heading is printed even with nothing under it.
TEST_F(SearchExamplesTest, ComparisonExample) {
  const std::string long_title =
      "Apple MacBook Pro 14 英寸 M3 Pro 芯片 18GB 512GB 深空黑色 笔记本电脑";
  Json goods = Json::array();
  goods.push_back({{"skuName", "MacBook 14"}, {"skuId", "1"}, {"priceInfo", {{"price", 12999}}}});
  goods.push_back({{"skuName", long_title}, {"skuId", "2"}, {"priceInfo", {{"price", 16999}}}});
  goods.push_back({{"skuName", "C"}, {"skuId", "3"}});
  goods.push_back({{"skuName", "D"}, {"skuId", "4"}});
  // Built as a value first and turned into text below, because the gateway's queryResult field
  // holds a string, not an object.
  const Json query_result = {{"code", 200}, {"data", {{"goodsResp", goods}}}};
  jd_.answer(
      {{"jd_union_open_goods_query_responce", {{"queryResult", json_compact(query_result)}}}});
  // No result_list at all: the example must take this as zero results, not as a failure.
  tb_.answer({{"tbk_dg_material_optional_response", {{"total_results", 0}}}});

  const ProgramOutput output = run_example("example_ecommerce_comparison");
  EXPECT_EQ(output.exit_code, 0) << output.err;
  // 30 code points of the long title.
  const std::string cut = "Apple MacBook Pro 14 英寸 M3 Pro";
  // The cut title is 30 code points but 34 bytes, as its two Chinese characters take three bytes
  // each, so a cut by bytes would fail here. Dots follow the short titles too. Prices given as
  // integers print without decimals, and a missing one prints as None.
  EXPECT_EQ(output.out, banner("示例 6: 电商平台对比") +
                            "\n搜索关键词: MacBook Pro\n\n"
                            "京东搜索: 4 条结果\n"
                            "  - MacBook 14... (¥12999)\n"
                            "  - " +
                            cut +
                            "... (¥16999)\n"
                            "  - C... (¥None)\n"
                            "\n淘宝搜索: 0 条结果\n");
  // The JD paging values travel inside one JSON text field, while Taobao gets page_size as a form
  // field of its own. Both platforms are asked for 10 products.
  EXPECT_EQ(jd_.last_request().form_value("param_json"),
            R"({"goodsReqDTO":{"keyword":"MacBook Pro","pageIndex":1,"pageSize":10}})");
  EXPECT_EQ(tb_.last_request().form_value("page_size"), "10");
}

TEST_F(SearchExamplesTest, MultiSourceExample) {
  serp_.answer(Json::parse(R"({
      "organic_results": [{"title": "G1"}, {"title": "G2"}, {"title": "G3"}, {"title": "G4"}],
      "web_results": [{"title": "B1"}]})"));
  // This example can take its key from the environment. Without the setting it sends another key,
  // which serp_ refuses, as the failure test shows.
  const ProgramOutput output =
      run_example("example_multiple_sources", {"GLEANSTACK_SERP_API_KEY=fill_in_query_code_now"});
  EXPECT_EQ(output.exit_code, 0) << output.err;
  EXPECT_EQ(output.out, banner("示例 7: 多源搜索") +
                            "\n搜索关键词: artificial intelligence\n\n"
                            "Google 搜索: 4 条结果\n  - G1\n  - G2\n  - G3\n"
                            "\nBing 搜索: 1 条结果\n  - B1\n");
  const auto requests = serp_.requests();
  // Stops the test when the count is wrong, as the indexing below would otherwise read past the
  // end. The order of the entries shows that Google is asked before Bing.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].query_value("engine"), "google");
  EXPECT_EQ(requests[0].query_value("num"), "5");
  EXPECT_EQ(requests[1].query_value("engine"), "bing");
  // The same limit of 5 goes out under another name for each engine: "num" for Google, "count" for
  // Bing.
  EXPECT_EQ(requests[1].query_value("count"), "5");
}

// Covers three kinds of failure: a refused key, a server error and an unreadable body. In each the
// exception must leave the example, so that the runner reports it on standard error and exits with
// 1.
TEST_F(SearchExamplesTest, FailuresReachTheCallerAfterWhatWasPrinted) {
  // The multi-source example's own placeholder key is refused; the Bing search is never sent.
  const ProgramOutput multi = run_example("example_multiple_sources");
  EXPECT_EQ(multi.exit_code, 1);
  EXPECT_EQ(multi.out, banner("示例 7: 多源搜索"));
  EXPECT_THAT(multi.err, HasSubstr("example failed: HTTP 401"));
  // The one recorded request is the refused Google search.
  EXPECT_EQ(serp_.requests().size(), 1u);

  // The credential is accepted here; the canned status alone makes the search fail.
  inhouse_.answer(CannedAnswer{.status = 500, .body = "{}"});
  const ProgramOutput inhouse = run_example("example_inhouse_query");
  EXPECT_EQ(inhouse.exit_code, 1);
  EXPECT_EQ(inhouse.out, banner("示例 3: 内部搜索服务"));
  EXPECT_THAT(inhouse.err, HasSubstr("example failed: HTTP 500"));

  // The status stays at its default of 200, so the failure has to come from reading the body.
  jd_.answer(CannedAnswer{.body = "not json", .content_type = "text/plain"});
  const ProgramOutput jd = run_example("example_ecommerce_comparison");
  EXPECT_EQ(jd.exit_code, 1);
  EXPECT_THAT(jd.err, HasSubstr("is not JSON"));
  // JD is asked first and its failure ends the example, so Taobao must have received nothing.
  EXPECT_THAT(tb_.requests(), IsEmpty());
}

}  // namespace
}  // namespace gleanstack::collector
