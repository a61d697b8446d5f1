/*
 * Drives the Bing client against a local HTTP test service and also calls its building and parsing
 * steps directly. A search turns page and size into offset and count, merges the site's extra
 * parameters, sends a GET with the key in the query and maps the JSON hits to results. The direct
 * tests pin each step with its log lines, while the wire tests show the steps joined. Answers must
 * be set before the search that consumes them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gleanstack/collector/serp/bing.h"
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

constexpr const char* kKey = "serp-key";

// Builds a working site, to which a test adds just the extra settings it is about. The key matches
// the one given to the test service, and engine reaches the query through default_params.
SearchSiteConfig bing_site(const std::string& base_url, Json extra = Json::object()) {
  return {.base_url = base_url,
          .credential = ApiCredential{.api_key = kKey},
          .timeout = 5.0,
          .default_params = {{"engine", "bing"}},
          .extra = std::move(extra)};
}

class BingSearchTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so recorded requests and prepared answers do
  // not leak from one test to the next.
  SearchServiceStandIn serp_{SearchServiceStandIn::Kind::kSerpProvider, kKey};
};

TEST_F(BingSearchTest, APathWithAQueryGetsTheParametersAfterAnAmpersand) {
  serp_.answer({{"web_results", Json::array()}});
  BingSearchClient client(
      bing_site(serp_.base_url(), {{"search_path", "/search?mkt=en-US&safe="}}));
  client.search("q").get();
  const auto request = serp_.last_request();
  EXPECT_EQ(request.path, "/search");
  // The path's own query comes first, with the empty safe kept; then the request parameters, the
  // site defaults and the key. A second question mark instead of an ampersand would have merged q
  // into the value of safe.
  EXPECT_THAT(request.query_names(),
              ElementsAre("mkt", "safe", "q", "offset", "count", "engine", "api_key"));
  EXPECT_EQ(request.query_value("mkt"), "en-US");
  EXPECT_EQ(request.query_value("api_key"), kKey);
}

TEST_F(BingSearchTest, PathAndHeaders) {
  const BingSearchClient client(bing_site(serp_.base_url()));
  EXPECT_EQ(client._get_search_path(), "/search");
  EXPECT_EQ(
      BingSearchClient(bing_site(serp_.base_url(), {{"search_path", "/bing"}}))._get_search_path(),
      "/bing");
  // A search_path that is not text raises TypeError instead of being turned into a string.
  EXPECT_THROW(
      BingSearchClient(bing_site(serp_.base_url(), {{"search_path", 1}}))._get_search_path(),
      TypeError);
  // The key is absent here because it travels in the query as api_key.
  EXPECT_EQ(client._build_request_headers().dump(),
            Json({{"User-Agent",
                   "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like "
                   "Gecko) Chrome/91.0.4472.124 Safari/537.36"}})
                .dump());
  // A site without a credential fails at this step, although the headers built above contain no
  // part of the credential.
  EXPECT_THROW(BingSearchClient({.base_url = serp_.base_url()})._build_request_headers(),
               AttributeError);
}

TEST_F(BingSearchTest, RequestParameters) {
  struct Case {
    std::int64_t page;
    std::int64_t size;
    Json extra;
    const char* params;
  };
  // The offset is (page - 1) * size: page 3 of size 20 gives 40, and page 0 is not clamped, so it
  // gives -10. Extra parameters win over the built ones but keep their place: count 5 replaces 10
  // in third position, and mkt goes to the end. A list of pairs works like a map.
  const std::vector<Case> cases = {
      {1, 10, Json::object(), R"({"q": "q", "offset": 0, "count": 10})"},
      {3, 20, Json::object(), R"({"q": "q", "offset": 40, "count": 20})"},
      {0, 10, Json::object(), R"({"q": "q", "offset": -10, "count": 10})"},
      {1,
       10,
       {{"extra_params", {{"mkt", "en-US"}, {"count", 5}}}},
       R"({"q": "q", "offset": 0, "count": 5, "mkt": "en-US"})"},
      {1,
       10,
       {{"extra_params", Json::parse(R"([["safeSearch", "Strict"], ["q", "r"]])")}},
       R"({"q": "r", "offset": 0, "count": 10, "safeSearch": "Strict"})"},
      {1, 10, {{"extra_params", Json::object()}}, R"({"q": "q", "offset": 0, "count": 10})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    const BingSearchClient client(bing_site(serp_.base_url(), c.extra));
    LogCapture logs;
    // The filter argument is passed to show that it has no effect: no expected text contains it.
    const Json params = client._build_request_params("q", c.page, c.size, {{"filter", "x"}});
    // Comparing the dumped text makes the order of the keys count, not just their values.
    EXPECT_EQ(params.dump(), Json::parse(c.params).dump());
    EXPECT_THAT(logs.texts("debug"), ElementsAre("Bing 请求参数: " + text_form(params)));
  }
  // A null extra_params is an error, unlike a missing or an empty one, and it is raised before the
  // debug line is written.
  const BingSearchClient bad(bing_site(serp_.base_url(), {{"extra_params", nullptr}}));
  LogCapture logs;
  EXPECT_THROW(bad._build_request_params("q", 1, 10, Json::object()), TypeError);
  EXPECT_THAT(logs.texts(), IsEmpty());
}

TEST_F(BingSearchTest, RequestOnTheWire) {
  serp_.answer(Json::parse(R"({"web_results": [
      {"title": "ML", "link": "https://ml.example", "snippet": "s", "position": 1}]})"));
  BingSearchClient client(bing_site(serp_.base_url()));
  const auto results = client.search("machine learning", 2, 10).get();
  const auto request = serp_.last_request();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.path, "/search");
  EXPECT_THAT(request.query_names(), ElementsAre("q", "offset", "count", "engine", "api_key"));
  EXPECT_EQ(request.query_value("q"), "machine learning");
  // Page 2 of size 10 starts after the first ten hits: (2 - 1) * 10.
  EXPECT_EQ(request.query_value("offset"), "10");
  EXPECT_EQ(request.query_value("engine"), "bing");
  EXPECT_THAT(request.header("User-Agent"), HasSubstr("Chrome/91.0.4472.124"));
  EXPECT_EQ(results_json(results), Json::parse(R"([
      {"title": "ML", "url": "https://ml.example", "snippet": "s", "image": "", "source": "bing",
       "rank": 1, "extra": {},
       "raw": {"title": "ML", "link": "https://ml.example", "snippet": "s", "position": 1}}])"));
}

TEST_F(BingSearchTest, ErrorAnswersRaise) {
  struct Case {
    const char* name;
    CannedAnswer answer;
    bool hold;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"HTTP error", {.status = 429, .body = R"({"error":"rate limited"})"}, false, "HTTP 429"},
      {"non-JSON body", {.body = "<html/>", .content_type = "text/html"}, false, "is not JSON"},
      {"time-out", {}, true, "timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The answer and the hold must be in place before the search starts, since the request is
    // served while get() waits.
    serp_.answer(c.answer);
    if (c.hold) serp_.hold();
    SearchSiteConfig site = bing_site(serp_.base_url());
    if (c.hold) site.timeout = 0.3;  // the others keep 5 s, for a busy machine
    BingSearchClient client(std::move(site));
    try {
      client.search("q").get();
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
      // The key is part of the request's query string, so a message that quoted the full URL would
      // give it away.
      EXPECT_THAT(e.what(), Not(HasSubstr(kKey)));
    }
    // Ends the hold of the time-out case, so that later requests are answered again.
    serp_.release();
  }
  // The provider's error envelope holds no hits.
  serp_.answer(Json{{"error", "Your searches for the month are exhausted."}});
  BingSearchClient client(bing_site(serp_.base_url()));
  EXPECT_THAT(client.search("q").get(), IsEmpty());
}

TEST_F(BingSearchTest, AnswerMapping) {
  const BingSearchClient client(bing_site(serp_.base_url()));
  struct Case {
    const char* name;
    const char* answer;
    const char* results;  // title, url, snippet and rank of each result
    std::vector<std::string> warnings;
  };
  // The first non-empty list of hits is used and later ones are ignored. A missing position falls
  // back to the hit's 1-based place in that list, bad hits included: in a, "text", c the second is
  // dropped with a warning and c still gets rank 3. A position that is present is passed on as it
  // is, even null or the text "7". A map is walked by its keys, so "k" fails like any other text.
  const std::vector<Case> cases = {
      {"empty answer", "{}", "[]", {}},
      {"later layout when an earlier one is empty",
       R"({"web_results": [], "results": [{"title": "a", "url": "u1"}, {"title": "b"}]})",
       R"([["a", "u1", "", 1], ["b", "", "", 2]])",
       {}},
      {"earlier layout hides later ones",
       R"({"web_results": [{"title": "w"}], "searchResults": [{"title": "s"}]})",
       R"([["w", "", "", 1]])",
       {}},
      {"serper layout",
       R"({"searchResults": [{"title": "s", "link": "l", "snippet": "x"}]})",
       R"([["s", "l", "x", 1]])",
       {}},
      {"empty link falls back to url",
       R"({"results": [{"link": "", "url": "u"}]})",
       R"([["", "u", "", 1]])",
       {}},
      {"null title and positions as found",
       R"({"results": [{"title": null, "position": null}, {"position": "7"}]})",
       R"([[null, "", "", null], ["", "", "", "7"]])",
       {}},
      {"a bad hit leaves a gap",
       R"({"results": [{"title": "a"}, "text", {"title": "c"}]})",
       R"([["a", "", "", 1], ["c", "", "", 3]])",
       {"解析 Bing 搜索结果失败: item=text, error='str' object has no attribute 'get'"}},
      {"hits as a map",
       R"({"results": {"k": 1}})",
       "[]",
       {"解析 Bing 搜索结果失败: item=k, error='str' object has no attribute 'get'"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture per case keeps the warnings of earlier cases out of the comparison.
    LogCapture logs;
    const auto results = client._parse_response(Json::parse(c.answer));
    Json got = Json::array();
    for (const auto& r : results) {
      got.push_back({r.title, r.url, r.snippet, r.rank});
      EXPECT_EQ(r.source, "bing");
    }
    EXPECT_EQ(got, Json::parse(c.results));
    EXPECT_EQ(logs.texts("warning"), c.warnings);
    EXPECT_THAT(logs.texts("debug"),
                ElementsAre("解析 Bing 响应: 得到 " + std::to_string(results.size()) + " 条结果"));
  }
  LogCapture logs;
  // A wrong type for the whole answer or for the hit list raises and logs nothing, while a single
  // bad hit costs just a warning.
  EXPECT_THROW(client._parse_response(Json::array()), TypeError);
  EXPECT_THROW(client._parse_response(Json{{"results", 7}}), TypeError);
  EXPECT_THAT(logs.texts(), IsEmpty());
}

}  // namespace
}  // namespace gleanstack::collector
