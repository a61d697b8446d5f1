/*
 * Tests the client of an in-house search service, which sends a JSON body by POST and puts its
 * credentials in headers. Parameters are built from the query, the paging values, the site's extra
 * settings and a few call arguments; the answer comes in an envelope whose code must equal zero
 * before its items are read. Direct calls pin the headers, parameters and parsing, and searches
 * against a local test service check the request sent and the errors raised. Keeping the token out
 * of error texts is a rule checked throughout the failure tests.
 */
#include "gleanstack/collector/serp/inhouse_query.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gleanstack/core/errors.h"
#include "gleanstack/core/values.h"
#include "tests/collector/search_services.h"
#include "tests/support/log_capture.h"

namespace gleanstack::collector {
namespace {

using ::gleanstack::testing::CannedAnswer;
using ::gleanstack::testing::LogCapture;
using ::gleanstack::testing::results_json;
using ::gleanstack::testing::SearchServiceStandIn;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kToken = "inhouse-token";

// The credential can be replaced as well as the settings, since both the token and the API key
// shape the headers.
SearchSiteConfig inhouse_site(const std::string& base_url, Json extra = Json::object(),
                              ApiCredential credential = {.token = kToken}) {
  return {.base_url = base_url,
          .credential = std::move(credential),
          .timeout = 5.0,
          .extra = std::move(extra)};
}

class InhouseQueryTest : public ::testing::Test {
 protected:
  SearchServiceStandIn service_{SearchServiceStandIn::Kind::kInhouse, kToken};
};

TEST_F(InhouseQueryTest, StatusErrorsMaskTheToken) {
  // Needs its own service, because the fixture's one expects kToken. The slash and the space are
  // chosen because form encoding changes them.
  SearchServiceStandIn service(SearchServiceStandIn::Kind::kInhouse, "tok/en 1");
  // The body repeats the token as it is and in encoded form, where the slash is %2F and the space
  // is a plus sign. Masking just the plain form would leave the second one readable.
  service.answer(CannedAnswer{.status = 500, .body = "token tok/en 1 (tok%2Fen+1) expired"});
  InhouseQueryClient client(
      inhouse_site(service.base_url(), Json::object(), {.token = "tok/en 1"}));
  try {
    client.search("q").get();
    ADD_FAILURE() << "no error";
  } catch (const HttpStatusError& e) {
    EXPECT_EQ(e.status(), 500);
    EXPECT_THAT(e.what(), ::testing::EndsWith(": token ****** (******) expired"));
  }
}

TEST_F(InhouseQueryTest, PathAndHeaders) {
  EXPECT_EQ(InhouseQueryClient(inhouse_site(service_.base_url()))._get_search_path(),
            "/api/search");
  EXPECT_EQ(InhouseQueryClient(inhouse_site(service_.base_url(), {{"search_path", "/v2/find"}}))
                ._get_search_path(),
            "/v2/find");
  EXPECT_THROW(InhouseQueryClient(inhouse_site(service_.base_url(), {{"search_path", 5}}))
                   ._get_search_path(),
               TypeError);

  struct Case {
    ApiCredential credential;
    const char* headers;
  };
  // An empty token or key counts as unset and adds no header. When both are present, both are
  // sent, with Authorization ahead of X-API-Key.
  const std::vector<Case> cases = {
      {{}, R"({"Content-Type": "application/json"})"},
      {{.api_key = "", .token = ""}, R"({"Content-Type": "application/json"})"},
      {{.api_key = "k-1", .token = "t-1"},
       R"({"Content-Type": "application/json", "Authorization": "Bearer t-1",
           "X-API-Key": "k-1"})"},
      {{.api_key = "k-1"}, R"({"Content-Type": "application/json", "X-API-Key": "k-1"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers);
    const InhouseQueryClient client(
        inhouse_site(service_.base_url(), Json::object(), c.credential));
    EXPECT_EQ(client._build_request_headers().dump(), Json::parse(c.headers).dump());
  }
  // Having no credential at all is an error, whereas the empty credential in the first case is
  // accepted.
  EXPECT_THROW(InhouseQueryClient({.base_url = service_.base_url()})._build_request_headers(),
               AttributeError);
}

TEST_F(InhouseQueryTest, RequestParameters) {
  struct Case {
    std::int64_t page;
    std::int64_t size;
    Json extra;
    Json kwargs;
    const char* params;
  };
  // Later sources win: the built values, then extra_params, then the call's filter and sort. In
  // the fourth case limit goes from 10 to 50 and filter from "site" to the map, both keeping their
  // place ahead of index. Other call arguments, such as colour, are dropped. A null filter is
  // still sent, and filter comes before sort whatever order the caller used.
  const std::vector<Case> cases = {
      {1, 10, Json::object(), Json::object(), R"({"query": "q", "offset": 0, "limit": 10})"},
      {3, 20, Json::object(), {{"colour", "red"}}, R"({"query": "q", "offset": 40, "limit": 20})"},
      {0, 10, Json::object(), Json::object(), R"({"query": "q", "offset": -10, "limit": 10})"},
      {1,
       10,
       {{"extra_params", {{"limit", 50}, {"filter", "site"}, {"index", "goods"}}}},
       {{"filter", {{"category", "electronics"}}}},
       R"({"query": "q", "offset": 0, "limit": 50, "filter": {"category": "electronics"},
           "index": "goods"})"},
      {1,
       10,
       Json::object(),
       {{"sort", "date"}, {"filter", nullptr}},
       R"({"query": "q", "offset": 0, "limit": 10, "filter": null, "sort": "date"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    const InhouseQueryClient client(inhouse_site(service_.base_url(), c.extra));
    LogCapture logs;
    const Json params = client._build_request_params("q", c.page, c.size, c.kwargs);
    // The dumped text is compared so that the key order, which the request body repeats, is
    // checked as well.
    EXPECT_EQ(params.dump(), Json::parse(c.params).dump());
    EXPECT_THAT(logs.texts("debug"), ElementsAre("内部搜索请求参数: " + text_form(params)));
  }
  // Text is refused along with null and numbers, because it cannot be merged as named values.
  for (const Json& bad : {Json(nullptr), Json(3), Json("text")}) {
    SCOPED_TRACE(bad.dump());
    const InhouseQueryClient client(inhouse_site(service_.base_url(), {{"extra_params", bad}}));
    EXPECT_ANY_THROW(client._build_request_params("q", 1, 10, Json::object()));
  }
}

TEST_F(InhouseQueryTest, JsonRequestOnTheWire) {
  service_.answer(Json::parse(R"({"code": 0, "message": "success", "data": {"total": 2, "items": [
      {"title": "Phone", "url": "https://shop/1", "snippet": "s1", "score": 9.5},
      {"title": "Case", "snippet": "s2"}]}})"));
  InhouseQueryClient client(inhouse_site(service_.base_url(), {{"search_path", "/api/search"}},
                                         {.api_key = "key-7", .token = kToken}));
  const auto results =
      client.search("product search", 2, 20, {{"filter", {{"category", "electronics"}}}}).get();

  const auto request = service_.last_request();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/api/search");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(request.header("X-API-Key"), "key-7");
  // Compared as raw text, which fixes the compact form and the key order of the body. The offset
  // is (2 - 1) * 20.
  EXPECT_EQ(request.body, R"({"query":"product search","offset":20,"limit":20,)"
                          R"("filter":{"category":"electronics"}})");
  // The ranks are the places in the list, a missing url becomes an empty text, and raw keeps the
  // whole item, including the score that has no field of its own.
  EXPECT_EQ(results_json(results), Json::parse(R"([
      {"title": "Phone", "url": "https://shop/1", "snippet": "s1", "image": "",
       "source": "internal", "rank": 1, "extra": {},
       "raw": {"title": "Phone", "url": "https://shop/1", "snippet": "s1", "score": 9.5}},
      {"title": "Case", "url": "", "snippet": "s2", "image": "", "source": "internal",
       "rank": 2, "extra": {}, "raw": {"title": "Case", "snippet": "s2"}}])"));
}

TEST_F(InhouseQueryTest, ErrorAnswersRaiseWithoutTheToken) {
  struct Case {
    const char* name;
    CannedAnswer answer;
    bool hold;
    std::string token;
    std::string message;
  };
  // The first case prepares no error: the service itself answers 401, since the token sent is not
  // the one it was created with. The other cases use the right token to get past that check.
  const std::vector<Case> cases = {
      {"refused token", {}, false, "wrong-token", "HTTP 401"},
      {"HTTP error", {.status = 500, .body = "{}"}, false, kToken, "HTTP 500"},
      {"non-JSON body",
       {.body = "<h1>down</h1>", .content_type = "text/html"},
       false,
       kToken,
       "is not JSON"},
      {"time-out", {}, true, kToken, "timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.answer(c.answer);
    if (c.hold) service_.hold();
    SearchSiteConfig site = inhouse_site(service_.base_url(), Json::object(), {.token = c.token});
    // Shortened for the held request alone, which would otherwise keep the test waiting for the
    // full 5 s.
    if (c.hold) site.timeout = 0.3;  // the others keep 5 s, for a busy machine
    InhouseQueryClient client(std::move(site));
    try {
      client.search("q").get();
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
      // Checked against the token this case sent, which is not kToken in the first case.
      EXPECT_THAT(e.what(), Not(HasSubstr(c.token)));
    }
    // Lets the service answer again before the next case; after a case without a hold there is
    // nothing to undo.
    service_.release();
  }
}

TEST_F(InhouseQueryTest, AnswerMapping) {
  const InhouseQueryClient client(inhouse_site(service_.base_url()));
  const std::string item = R"({"title": "A", "url": "u", "snippet": "s"})";
  struct Case {
    const char* name;
    std::string answer;
    std::vector<int> ranks;
    std::vector<std::string> lines;  // "level: text" of the lines above debug, by beginning
  };
  // The code is compared as a number, so 0.0 and false pass, while the text "0" and a missing code
  // are refused with one warning and no results. Missing data means no items, but null data or
  // null items are caught, logged as an error and turned into an empty result. Bad items are
  // skipped one at a time and still use up a rank, hence 1 and 3. Text is walked by character and
  // a map by key, so "ab" gives two warnings.
  const std::vector<Case> cases = {
      {"no code",
       R"({"data": {"items": [{}]}})",
       {},
       {"warning: 内部搜索服务返回错误: code=None, message=None"}},
      {"code as text",
       R"({"code": "0", "message": "ok", "data": {"items": [{}]}})",
       {},
       {"warning: 内部搜索服务返回错误: code=0, message=ok"}},
      {"error code",
       R"({"code": 500, "message": "index missing"})",
       {},
       {"warning: 内部搜索服务返回错误: code=500, message=index missing"}},
      {"real zero", R"({"code": 0.0, "data": {"items": [{}]}})", {1}, {}},
      {"false", R"({"code": false, "data": {"items": [{}]}})", {1}, {}},
      {"no data", R"({"code": 0})", {}, {}},
      {"null data",
       R"({"code": 0, "data": null})",
       {},
       {"error: 解析内部搜索响应异常: error='NoneType' object has no attribute 'get'"}},
      {"null items",
       R"({"code": 0, "data": {"items": null}})",
       {},
       {"error: 解析内部搜索响应异常: error='NoneType' object is not iterable"}},
      {"a bad item leaves a gap",
       R"({"code": 0, "data": {"items": [)" + item + ", 42, " + item + "]}}",
       {1, 3},
       {"warning: 解析内部搜索结果失败: item=42, error="}},
      {"items as text",
       R"({"code": 0, "data": {"items": "ab"}})",
       {},
       {"warning: 解析内部搜索结果失败: item=a, error=",
        "warning: 解析内部搜索结果失败: item=b, error="}},
      {"items as a map",
       R"({"code": 0, "data": {"items": {"k": 1}}})",
       {},
       {"warning: 解析内部搜索结果失败: item=k, error="}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    const auto results = client._parse_response(Json::parse(c.answer));
    std::vector<int> ranks;
    // The rank is held as JSON, so it is converted before it can be compared with plain integers.
    for (const auto& r : results) ranks.push_back(r.rank.get<int>());
    EXPECT_EQ(ranks, c.ranks);
    std::vector<std::string> lines;
    for (const auto& l : logs.lines()) {
      // Debug lines are left out here because the closing count line is checked separately below.
      if (l.level != "debug") lines.push_back(l.level + ": " + l.text);
    }
    // Equal sizes are required first, because the loop uses the same index on both lists.
    ASSERT_EQ(lines.size(), c.lines.size());
    // Just the beginning is compared, since some cases leave out the error text at the end of the
    // line.
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_THAT(lines[i], StartsWith(c.lines[i]));
    // The count line is expected where the walk over the items ran to its end, with or without
    // skipped items. Cases with a refused code or a caught failure are not checked for it.
    if (c.lines.empty() || c.lines[0].starts_with("warning: 解析内部搜索结果失败")) {
      EXPECT_THAT(logs.texts("debug"), ElementsAre("解析内部搜索响应: 得到 " +
                                                   std::to_string(results.size()) + " 条结果"));
    }
  }
  LogCapture logs;
  // An answer that is not a map raises out of the parser without a log line, unlike null data
  // inside a valid envelope, which is logged and swallowed.
  EXPECT_THROW(client._parse_response(Json::array()), TypeError);
  EXPECT_THAT(logs.texts(), IsEmpty());
}

}  // namespace
}  // namespace gleanstack::collector
