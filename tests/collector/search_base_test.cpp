#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "gleanstack/collector/base.h"
#include "gleanstack/collector/google.h"
#include "gleanstack/core/errors.h"
#include "tests/collector/search_services.h"
#include "tests/support/log_capture.h"

namespace gleanstack::collector {
namespace {

using ::gleanstack::testing::CannedAnswer;
using ::gleanstack::testing::results_json;
using ::gleanstack::testing::SearchServiceStandIn;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kKey = "serp-key-123";

SearchSiteConfig google_site(const std::string& base_url, const std::string& key = kKey) {
  return {.base_url = base_url,
          .credential = ApiCredential{.api_key = key},
          .timeout = 5.0,
          .default_params = {{"engine", "google"}, {"num", 99}, {"hl", "en"}}};
}

class SearchBaseTest : public ::testing::Test {
 protected:
  SearchServiceStandIn serp_{SearchServiceStandIn::Kind::kSerpProvider, kKey};
};

TEST_F(SearchBaseTest, GetRequestCarriesHookParamsDefaultParamsAndTheKey) {
  serp_.answer(
      {{"organic_results",
        {{{"title", "Python"}, {"link", "https://python.org"}, {"snippet", "s"}, {"position", 1}},
         {{"title", "Docs"}, {"url", "https://docs.python.org"}}}}});
  GoogleSearchClient client(google_site(serp_.base_url()));
  const auto results = client.search("python 入门", 3, 10).get();

  const auto request = serp_.last_request();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.path, "/search");
  // The hooks' parameters first; default parameters never replace them.
  EXPECT_THAT(request.query_names(), ElementsAre("q", "start", "num", "engine", "hl", "api_key"));
  EXPECT_EQ(request.query_value("q"), "python 入门");
  EXPECT_EQ(request.query_value("start"), "20");
  EXPECT_EQ(request.query_value("num"), "10");
  EXPECT_EQ(request.query_value("engine"), "google");
  EXPECT_THAT(request.header("User-Agent"), HasSubstr("Chrome/91.0.4472.124"));

  EXPECT_EQ(results_json(results), Json::parse(R"([
              {"title":"Python","url":"https://python.org","snippet":"s","image":"",
               "source":"google","rank":1,"extra":{},
               "raw":{"title":"Python","link":"https://python.org","snippet":"s","position":1}},
              {"title":"Docs","url":"https://docs.python.org","snippet":"","image":"",
               "source":"google","rank":2,"extra":{},
               "raw":{"title":"Docs","url":"https://docs.python.org"}}])"));
}

TEST_F(SearchBaseTest, ErrorAnswersRaiseWithoutShowingTheKey) {
  struct Case {
    const char* name;
    CannedAnswer answer;
    bool hold = false;
    std::string key = kKey;
    std::string message;  // part of the error text
  };
  const std::vector<Case> cases = {
      {"HTTP error", {.status = 500, .body = R"({"error":"boom"})"}, false, kKey, "HTTP 500"},
      {"refused key", {}, false, "wrong-key-456", "HTTP 401"},
      {"non-JSON body",
       {.body = "<html>busy</html>", .content_type = "text/html"},
       false,
       kKey,
       "is not JSON"},
      {"time-out", {}, true, kKey, "timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serp_.answer(c.answer);
    if (c.hold) serp_.hold();
    SearchSiteConfig site = google_site(serp_.base_url(), c.key);
    if (c.hold) site.timeout = 0.3;  // the others keep 5 s, for a busy machine
    GoogleSearchClient client(std::move(site));
    try {
      client.search("q").get();
      ADD_FAILURE() << "no error";
    } catch (const utils::HttpError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
      EXPECT_THAT(e.what(), HasSubstr("api_key=******"));
      EXPECT_THAT(e.what(), Not(HasSubstr(c.key)));
    } catch (const JsonDecodeError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
      EXPECT_THAT(e.what(), Not(HasSubstr(c.key)));
    }
    serp_.release();
  }
  // The timed-out request may still be on its way.
  EXPECT_TRUE(serp_.await_requests(4));
  EXPECT_EQ(serp_.requests().size(), 4u);
}

TEST_F(SearchBaseTest, TimeOutsKeepTheirKind) {
  serp_.answer(CannedAnswer{});
  serp_.hold();
  SearchSiteConfig site = google_site(serp_.base_url());
  site.timeout = 0.3;
  GoogleSearchClient client(std::move(site));
  try {
    client.search("q").get();
    ADD_FAILURE() << "no error";
  } catch (const utils::HttpTimeoutError& e) {
    EXPECT_THAT(e.what(), HasSubstr("api_key=******"));
    EXPECT_THAT(e.what(), Not(HasSubstr(kKey)));
  }
  serp_.release();
}

TEST_F(SearchBaseTest, StatusErrorsQuoteTheStartOfTheBodyWithCredentialsMasked) {
  struct Case {
    const char* name;
    std::string body;
    std::string quoted;  // what the error text ends with
  };
  const std::string key = kKey;
  const std::vector<Case> cases = {
      {"echoed key",
       R"({"error":"key )" + key + R"( is over its quota","url":"/search?api_key=)" + key + "\"}",
       R"(: {"error":"key ****** is over its quota","url":"/search?api_key=******"})"},
      {"long body", std::string(150, 'x') + "价" + std::string(500, 'y'),
       ": " + std::string(150, 'x') + "价" + std::string(49, 'y') + "..."},
      {"empty body", "",
       "answered to GET " + serp_.base_url() +
           "/search?q=q&start=0&num=10&engine=google&hl=en&api_key=******"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serp_.answer(CannedAnswer{.status = 502, .body = c.body, .content_type = "text/plain"});
    GoogleSearchClient client(google_site(serp_.base_url()));
    try {
      client.search("q").get();
      ADD_FAILURE() << "no error";
    } catch (const HttpStatusError& e) {
      EXPECT_EQ(e.status(), 502);
      EXPECT_THAT(e.what(), ::testing::StartsWith("HTTP 502 answered to GET "));
      EXPECT_THAT(e.what(), ::testing::EndsWith(c.quoted));
      EXPECT_THAT(e.what(), Not(HasSubstr(kKey)));
    }
  }
}

TEST_F(SearchBaseTest, AnAnswerPastTheSizeCapIsRefused) {
  // Valid JSON, one text longer than the cap.
  serp_.answer(CannedAnswer{.body = R"({"organic_results": [], "pad": ")" +
                                    std::string(kMaxSearchAnswerBytes, 'x') + R"("})"});
  SearchSiteConfig site = google_site(serp_.base_url());
  site.timeout = 120.0;  // a busy machine moves the bytes slowly
  GoogleSearchClient client(std::move(site));
  try {
    client.search("q").get();
    ADD_FAILURE() << "no error";
  } catch (const utils::HttpError& e) {
    EXPECT_THAT(e.what(), HasSubstr("is larger than " + std::to_string(kMaxSearchAnswerBytes) +
                                    " bytes; reading stopped"));
    EXPECT_THAT(e.what(), HasSubstr("api_key=******"));
  }
  // The client works again afterwards.
  serp_.answer({{"organic_results", {{{"title", "t"}, {"link", "https://a.example"}}}}});
  EXPECT_EQ(client.search("q").get().size(), 1u);
}

TEST_F(SearchBaseTest, HttpStatusErrorCarriesTheStatus) {
  serp_.answer(CannedAnswer{.status = 503, .body = "{}"});
  GoogleSearchClient client(google_site(serp_.base_url()));
  try {
    client.search("q").get();
    ADD_FAILURE() << "no error";
  } catch (const HttpStatusError& e) {
    EXPECT_EQ(e.status(), 503);
  }
}

TEST_F(SearchBaseTest, ConcurrentSearchesShareOneClient) {
  serp_.answer({{"organic_results", {{{"title", "t"}, {"link", "https://a.example"}}}}});
  GoogleSearchClient client(google_site(serp_.base_url()));
  std::vector<std::future<std::vector<SearchResult>>> pending;
  for (int page = 1; page <= 8; ++page) pending.push_back(client.search("q", page, 5));
  for (auto& f : pending) EXPECT_EQ(f.get().size(), 1u);
  EXPECT_EQ(serp_.requests().size(), 8u);
}

TEST_F(SearchBaseTest, ClosedClientSendsNothing) {
  GoogleSearchClient client(google_site(serp_.base_url()));
  client.close();
  EXPECT_THROW(client.search("q").get(), RuntimeError);
  EXPECT_TRUE(serp_.requests().empty());
}

TEST_F(SearchBaseTest, CallArgumentsAreCheckedAtTheCall) {
  GoogleSearchClient client(google_site(serp_.base_url()));
  EXPECT_THROW((void)client.search("q", 1, 10, Json::array()), TypeError);
  EXPECT_THROW(client._parse_response(Json::array()), TypeError);
  EXPECT_TRUE(serp_.requests().empty());
}

TEST(SearchRecordsTest, DefaultsAndBadTimeouts) {
  const SearchResult result;
  EXPECT_EQ(result.image, "");
  EXPECT_EQ(result.extra, Json::object());
  const SearchSiteConfig site;
  EXPECT_FALSE(site.credential.has_value());
  EXPECT_EQ(site.default_params, Json::object());
  EXPECT_EQ(site.extra, Json::object());
  for (double timeout : {0.0, -1.0}) {
    EXPECT_THROW(GoogleSearchClient({.base_url = "http://127.0.0.1:9", .timeout = timeout}),
                 ValueError);
  }
}

TEST(AnswerHelpersTest, LookupIterateMergeAndMask) {
  EXPECT_EQ(lookup({{"a", nullptr}}, "a", "d"), nullptr);  // a stored null stays
  EXPECT_EQ(lookup({{"a", 1}}, "b", "d"), "d");
  EXPECT_THROW(lookup(Json(nullptr), "a"), AttributeError);
  EXPECT_THROW(lookup(Json::array(), "a"), AttributeError);

  EXPECT_THAT(iterate(Json::array({1, 2})), ElementsAre(1, 2));
  EXPECT_THAT(iterate({{"k", 1}, {"j", 2}}), ElementsAre("k", "j"));
  EXPECT_THAT(iterate("é1"), ElementsAre("é", "1"));
  EXPECT_THROW(iterate(5), TypeError);
  EXPECT_THROW(iterate(true), TypeError);

  struct Merge {
    Json entries;
    Json expected;  // null: TypeError; "value": ValueError
  };
  const std::vector<Merge> merges = {
      {{{"b", 9}, {"c", 3}}, {{"a", 1}, {"b", 9}, {"c", 3}}},
      {Json::parse(R"([["b", 9], ["c", 3]])"), {{"a", 1}, {"b", 9}, {"c", 3}}},
      {Json::object(), {{"a", 1}, {"b", 2}}},
      {nullptr, nullptr},
      {5, nullptr},
      {"ab", nullptr},
      {Json::parse(R"([["b"]])"), "value"},
      {Json::parse(R"([[1, 2]])"), nullptr},
  };
  for (const auto& m : merges) {
    SCOPED_TRACE(m.entries.dump());
    Json target = {{"a", 1}, {"b", 2}};
    if (m.expected.is_null()) {
      EXPECT_THROW(merge_entries(target, m.entries), TypeError);
    } else if (m.expected == "value") {
      EXPECT_THROW(merge_entries(target, m.entries), ValueError);
    } else {
      merge_entries(target, m.entries);
      EXPECT_EQ(target, m.expected);
      EXPECT_EQ(target.dump(), m.expected.dump());  // order too
    }
  }

  EXPECT_EQ(mask_secrets({{"q", "x"}, {"sign", "ABC"}, {"access_token", "t"}, {"api_key", ""}}),
            Json({{"q", "x"}, {"sign", "******"}, {"access_token", "******"}, {"api_key", ""}}));
}

}  // namespace
}  // namespace gleanstack::collector
