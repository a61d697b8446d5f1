/*
 * Exercises the DuckDuckGo client in two ways: single steps called directly, and whole searches
 * against a local HTTP test service. Unlike a plain offset scheme, paging parameters are sent only
 * when the site settings name support_pagination; otherwise the query text stands alone. The
 * answer's hits are then taken from the first filled layout and mapped to results, with bad hits
 * logged and skipped.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gleanstack/collector/serp/duckduckgo.h"
#include "gleanstack/core/errors.h"
#include "gleanstack/core/values.h"
#include "tests/collector/search_services.h"
#include "tests/support/log_capture.h"

namespace gleanstack::collector {
namespace {

using ::gleanstack::testing::CannedAnswer;
using ::gleanstack::testing::LogCapture;
using ::gleanstack::testing::SearchServiceStandIn;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr const char* kKey = "serp-key";

// The default site has no support_pagination entry, so a test that needs start and count has to
// pass it through extra.
SearchSiteConfig ddg_site(const std::string& base_url, Json extra = Json::object()) {
  return {.base_url = base_url,
          .credential = ApiCredential{.api_key = kKey},
          .timeout = 5.0,
          .default_params = {{"engine", "duckduckgo"}},
          .extra = std::move(extra)};
}

class DuckDuckGoSearchTest : public ::testing::Test {
 protected:
  // Shares kKey with ddg_site, so the credential the client sends is the one this service was
  // given.
  SearchServiceStandIn serp_{SearchServiceStandIn::Kind::kSerpProvider, kKey};
};

TEST_F(DuckDuckGoSearchTest, PathAndHeaders) {
  EXPECT_EQ(DuckDuckGoSearchClient(ddg_site(serp_.base_url()))._get_search_path(), "/search");
  EXPECT_EQ(DuckDuckGoSearchClient(ddg_site(serp_.base_url(), {{"search_path", "/ddg"}}))
                ._get_search_path(),
            "/ddg");
  // No credential is read: a site without one still gets its one header.
  const DuckDuckGoSearchClient bare({.base_url = serp_.base_url()});
  // The dump is compared as a whole, so an additional header would fail the test too.
  EXPECT_EQ(bare._build_request_headers().dump(),
            Json({{"User-Agent",
                   "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like "
                   "Gecko) Chrome/91.0.4472.124 Safari/537.36"}})
                .dump());
}

TEST_F(DuckDuckGoSearchTest, RequestParameters) {
  struct Case {
    std::int64_t page;
    std::int64_t size;
    Json extra;
    const char* params;
  };
  // The presence of support_pagination decides, not its value: false and null switch paging on
  // just as true does. Then start is (page - 1) * size, so page 3 of size 20 gives 40 and page 0
  // gives -10. Without the entry, page and size are dropped. Extra parameters are merged last and
  // replace values in place, which turns q into r and count into 3 while kl is appended.
  const std::vector<Case> cases = {
      {3, 20, Json::object(), R"({"q": "q"})"},
      {1, 10, {{"support_pagination", false}}, R"({"q": "q", "start": 0, "count": 10})"},
      {3, 20, {{"support_pagination", true}}, R"({"q": "q", "start": 40, "count": 20})"},
      {0, 10, {{"support_pagination", nullptr}}, R"({"q": "q", "start": -10, "count": 10})"},
      {2,
       10,
       {{"support_pagination", true},
        {"extra_params", {{"q", "r"}, {"count", 3}, {"kl", "us-en"}}}},
       R"({"q": "r", "start": 10, "count": 3, "kl": "us-en"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    const DuckDuckGoSearchClient client(ddg_site(serp_.base_url(), c.extra));
    LogCapture logs;
    // The filter argument is accepted but must not show up in the parameters.
    const Json params = client._build_request_params("q", c.page, c.size, {{"filter", "x"}});
    EXPECT_EQ(params.dump(), Json::parse(c.params).dump());
    // One debug line is expected, holding the finished parameters after the merge.
    EXPECT_THAT(logs.texts("debug"), ElementsAre("DuckDuckGo 请求参数: " + text_form(params)));
  }
  // A number cannot be merged as parameters; the TypeError comes before the debug line, so the log
  // stays empty.
  const DuckDuckGoSearchClient bad(ddg_site(serp_.base_url(), {{"extra_params", 5}}));
  LogCapture logs;
  EXPECT_THROW(bad._build_request_params("q", 1, 10, Json::object()), TypeError);
  EXPECT_THAT(logs.texts(), IsEmpty());
  // Here the settings as a whole are null, so looking up an entry fails; the kind of error is left
  // open.
  EXPECT_ANY_THROW(DuckDuckGoSearchClient({.base_url = serp_.base_url(), .extra = nullptr})
                       ._build_request_params("q", 1, 10, Json::object()));
}

TEST_F(DuckDuckGoSearchTest, RequestOnTheWire) {
  serp_.answer(Json::parse(R"({"organic_results": [
      {"title": "Duck", "link": "https://duck.example", "snippet": "quack", "position": 4}]})"));
  // With support_pagination left out, start and count would be missing from the query names
  // checked below.
  DuckDuckGoSearchClient client(ddg_site(serp_.base_url(), {{"support_pagination", true}}));
  const auto results = client.search("ducks", 2, 5).get();
  const auto request = serp_.last_request();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.path, "/search");
  EXPECT_THAT(request.query_names(), ElementsAre("q", "start", "count", "engine", "api_key"));
  // Page 2 of size 5 gives (2 - 1) * 5.
  EXPECT_EQ(request.query_value("start"), "5");
  EXPECT_EQ(request.query_value("engine"), "duckduckgo");
  EXPECT_THAT(request.header("User-Agent"), HasSubstr("Chrome/91.0.4472.124"));
  // Stops the test on a wrong count, because the lines below index into results.
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].title, "Duck");
  EXPECT_EQ(results[0].url, "https://duck.example");
  EXPECT_EQ(results[0].snippet, "quack");
  EXPECT_EQ(results[0].source, "duckduckgo");
  // The position 4 from the answer wins over the place in the list, which would be 1.
  EXPECT_EQ(results[0].rank, 4);
  EXPECT_EQ(results[0].raw["position"], 4);
}

TEST_F(DuckDuckGoSearchTest, ErrorAnswersRaise) {
  struct Case {
    const char* name;
    CannedAnswer answer;
    bool hold;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"HTTP error", {.status = 500, .body = "{}"}, false, "HTTP 500"},
      {"non-JSON body", {.body = "not json", .content_type = "text/plain"}, false, "is not JSON"},
      {"time-out", {}, true, "timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serp_.answer(c.answer);
    // Holding the service keeps the reply back, so the client's own limit of 0.3 s ends the
    // request.
    if (c.hold) serp_.hold();
    SearchSiteConfig site = ddg_site(serp_.base_url());
    if (c.hold) site.timeout = 0.3;  // the others keep 5 s, for a busy machine
    DuckDuckGoSearchClient client(std::move(site));
    try {
      // Both the call and the wait are inside the try, so an error from either one is examined.
      client.search("q").get();
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
      // The provider key goes out as a query parameter and must not come back in an error text.
      EXPECT_THAT(e.what(), Not(HasSubstr(kKey)));
    }
    // Without this, a hold would carry over to the searches that follow.
    serp_.release();
  }
  // An error object sent with a normal status has none of the known hit lists, so it counts as an
  // empty result and does not raise.
  serp_.answer(Json{{"error", "Invalid query"}});
  DuckDuckGoSearchClient client(ddg_site(serp_.base_url()));
  EXPECT_THAT(client.search("q").get(), IsEmpty());
}

TEST_F(DuckDuckGoSearchTest, AnswerMapping) {
  const DuckDuckGoSearchClient client(ddg_site(serp_.base_url()));
  struct Case {
    const char* name;
    const char* answer;
    const char* results;  // title, url, snippet and rank of each result
    std::vector<std::string> warnings;
  };
  // An empty list counts as missing, so the search for hits goes on to the next layout. For the
  // address, a non-empty link is preferred to url, and an empty text is used when there is
  // neither. The rank is the position if that entry exists, null included, and otherwise the
  // 1-based index; the skipped "text" hit uses up index 2, so the next one gets 3.
  const std::vector<Case> cases = {
      {"none of the layouts", R"({"answer": 42})", "[]", {}},
      {"later layout when an earlier one is empty",
       R"({"organic_results": [], "results": [{"title": "r"}]})",
       R"([["r", "", "", 1]])",
       {}},
      {"earlier layout hides later ones",
       R"({"organic_results": [{"title": "o"}], "results": [{"title": "r"}]})",
       R"([["o", "", "", 1]])",
       {}},
      {"search_results layout",
       R"({"search_results": [{"title": "s", "url": "u"}]})",
       R"([["s", "u", "", 1]])",
       {}},
      {"link, url and neither",
       R"({"results": [{"link": "", "url": "u"}, {"link": "l", "url": "u"}, {}]})",
       R"([["", "u", "", 1], ["", "l", "", 2], ["", "", "", 3]])",
       {}},
      {"positions as found",
       R"({"results": [{"position": 7}, {}, {"position": null}]})",
       R"([["", "", "", 7], ["", "", "", 2], ["", "", "", null]])",
       {}},
      {"a bad hit leaves a gap",
       R"({"results": [{}, "text", {}]})",
       R"([["", "", "", 1], ["", "", "", 3]])",
       {"解析 DuckDuckGo 搜索结果失败: item=text, error='str' object has no attribute 'get'"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    const auto results = client._parse_response(Json::parse(c.answer));
    // Each result is reduced to a row of four values, so a case can be written as short JSON.
    Json got = Json::array();
    for (const auto& r : results) got.push_back({r.title, r.url, r.snippet, r.rank});
    EXPECT_EQ(got, Json::parse(c.results));
    EXPECT_EQ(logs.texts("warning"), c.warnings);
    // The count covers the results that were kept, not the hits in the answer.
    EXPECT_THAT(logs.texts("debug"), ElementsAre("解析 DuckDuckGo 响应: 得到 " +
                                                 std::to_string(results.size()) + " 条结果"));
  }
  // These raise instead of giving an empty list: the answer itself must be a map, and its hit list
  // must be something that can be walked.
  EXPECT_THROW(client._parse_response(Json::array()), TypeError);
  EXPECT_THROW(client._parse_response(Json{{"results", 5}}), TypeError);
}

}  // namespace
}  // namespace gleanstack::collector
