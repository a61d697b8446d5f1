/*
 * Runs the scheme_runner strategy on scripted doubles and checks what it hands to the planner and
 * what it makes of the answer. A Harness supplies the fetcher, the planner and a shared event
 * list; a test scripts them, sets the planner as the context's orchestrator and calls run. The
 * flow under test opens the start page, condenses the snapshot into a page summary, calls the
 * planner, closes the fetcher and builds pages and extras from the answer. The planner has to be
 * set before run, as the context from the Harness comes without one.
 */
#include "gleanstack/crawler/strategies/scheme_runner.h"

#include <gtest/gtest.h>

#include "gleanstack/core/errors.h"
#include "gleanstack/receiver.h"
#include "tests/crawler/crawl_doubles.h"

namespace gleanstack::crawler {
namespace {

using doubles::Events;
using doubles::Harness;

const std::string kStart = "https://notes.example/feed";

// Gives the keys in iteration order, which lets a test pin the order of the fields as well as
// their presence.
std::vector<std::string> keys_of(const Json& map) {
  std::vector<std::string> keys;
  for (auto it = map.begin(); it != map.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Makes a new CrawlOptions object on each call, so a test that compares the options pointer has to
// keep the task it passed.
CrawlTask task(std::string what = "采集笔记") {
  return CrawlTask{
      .url = kStart, .what = std::move(what), .options = std::make_shared<CrawlOptions>()};
}

TEST(SchemeRunner, GoalSummaryAndExtras) {
  Harness h;
  // The snapshot's own address differs from the one opened, which shows where each is used: the
  // goal carries the start address, the page summary the snapshot's.
  const Json snapshot = {{"url", kStart + "?x=1"},
                         {"title", "Feed"},
                         {"html", "<div>feed</div>"},
                         {"dom_serialized", {{"nodes", Json::array({1})}}}};
  h.fetcher->snapshots[kStart] = {snapshot};
  h.planner->answer.data = {{"final", {{"message", "done"}}},
                            {"observations", Json::array({{{"tool", "op_list_shallow"}}})},
                            {"scratchpad", {{"child_pages", Json::array({{{"url", "/n/1"}}})}}}};
  // Kept in a named variable because the planner's recorded context pointer is compared with its
  // address below.
  CrawlerContext ctx = h.context();
  ctx.orchestrator = h.planner;
  const CrawlTask t = task();

  const CrawlerResult result = SchemeRunnerCrawler().run(t, 2, 30, ctx);
  ASSERT_EQ(h.planner->calls.size(), 1u);
  const auto& call = h.planner->calls[0];
  EXPECT_EQ(call.goal,
            "采集笔记（请在不超过 2 页、约 30 条数据的前提下完成采集） crawl: " + kStart);
  EXPECT_FALSE(call.planning_mode);
  EXPECT_EQ(call.ctx, &ctx);
  // dom_serialized reaches the planner as dom_for_planning and html as sample_html; the limits are
  // the two numbers given to run.
  EXPECT_EQ(call.page_summary, Json({{"title", "Feed"},
                                     {"dom_for_planning", {{"nodes", Json::array({1})}}},
                                     {"sample_html", "<div>feed</div>"},
                                     {"url", kStart + "?x=1"},
                                     {"limits", {{"page_limit", 2}, {"item_limit", 30}}}}));
  EXPECT_EQ(*h.events, (Events{"open " + kStart, "close"}));
  EXPECT_EQ(h.fetcher->opens.at(0).second, t.options);

  EXPECT_EQ(result.first, snapshot);
  EXPECT_EQ(result.pages, Json::parse(R"([{"url": "/n/1"}])"));
  EXPECT_TRUE(result.plan.is_null());
  EXPECT_TRUE(result.report.is_null());
  // This order is not alphabetical, so the check holds only while Json keeps insertion order.
  EXPECT_EQ(keys_of(result.extras),
            (std::vector<std::string>{"agent_final", "agent_observations", "agent_timeout",
                                      "agent_child_key", "agent_pages_visited", "limits"}));
  EXPECT_EQ(result.extras["agent_final"], Json({{"message", "done"}}));
  EXPECT_EQ(result.extras["agent_observations"].size(), 1u);
  EXPECT_EQ(result.extras["agent_timeout"], false);
  EXPECT_EQ(result.extras["agent_child_key"], "child_pages");
  EXPECT_EQ(result.extras["agent_pages_visited"], 1);
  EXPECT_EQ(result.extras["limits"], Json({{"page_limit", 2}, {"item_limit", 30}}));
}

TEST(SchemeRunner, PagesFromTheScratchpad) {
  struct Case {
    const char* label;
    Json data;
    Json pages;  // null: the start-page record
    const char* child_key;
  };
  const Json cards = Json::parse(R"([{"title": "card"}])");
  const Json details = Json::parse(R"([{"url": "/d"}])");
  // The entry named by child_key wins if it has items, an empty one gives way to child_pages, and
  // with neither the result is one record of the start page. The reported key does not follow that
  // fallback: an empty list_items yields the /d record, yet agent_child_key stays list_items.
  const Case cases[] = {
      {"nothing stored",
       {{"final", {{"message", "m"}}},
        {"observations", Json::array()},
        {"scratchpad", Json::object()}},
       nullptr,
       "child_pages"},
      {"no scratchpad", Json::object(), nullptr, "child_pages"},
      {"named entry",
       {{"scratchpad", {{"child_key", "list_items"}, {"list_items", cards}}}},
       cards,
       "list_items"},
      {"named entry empty",
       {{"scratchpad",
         {{"child_key", "list_items"}, {"list_items", Json::array()}, {"child_pages", details}}}},
       details,
       "list_items"},
      {"timeout",
       {{"final", Json::object()},
        {"observations", Json::array()},
        {"timeout", true},
        {"scratchpad", {{"child_pages", details}}}},
       details,
       "child_pages"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Harness h;
    h.planner->answer.data = c.data;
    CrawlerContext ctx = h.context();
    ctx.orchestrator = h.planner;
    const CrawlerResult result = SchemeRunnerCrawler().run(task(), 5, 100, ctx);
    if (c.pages.is_null()) {
      EXPECT_EQ(result.pages,
                Json::array({{{"url", kStart}, {"title", "T"}, {"html", "<html></html>"}}}));
    } else {
      EXPECT_EQ(result.pages, c.pages);
    }
    EXPECT_EQ(result.extras["agent_child_key"], c.child_key);
    // Fields the answer lacks are expected as null, false and an empty array, so the case without
    // a scratchpad covers these defaults too.
    EXPECT_EQ(result.extras["agent_final"], value_or(c.data, "final", nullptr));
    EXPECT_EQ(result.extras["agent_timeout"], value_or(c.data, "timeout", false));
    EXPECT_EQ(result.extras["agent_observations"], value_or(c.data, "observations", Json::array()));
  }
}

TEST(SchemeRunner, SnapshotsWithoutDomOrHtml) {
  Harness h;
  // html is present but null and url is absent, two ways of missing that the run has to accept.
  h.fetcher->snapshots[kStart] = {Json{{"title", "No dom"}, {"html", nullptr}}};
  CrawlerContext ctx = h.context();
  ctx.orchestrator = h.planner;
  const CrawlerResult result = SchemeRunnerCrawler().run(task(""), 1, 1, ctx);
  const auto& call = h.planner->calls.at(0);
  // rfind from position 0 is a starts-with test: an empty request leaves nothing before the
  // limits.
  EXPECT_EQ(call.goal.rfind("（请在不超过 1 页", 0), 0u) << call.goal;
  EXPECT_EQ(call.page_summary["dom_for_planning"],
            Json::parse(R"({"url": "", "title": "No dom", "nodes": []})"));
  EXPECT_EQ(call.page_summary["sample_html"], "");
  // The summary falls back to the start address, while the page record below reports the missing
  // address as null.
  EXPECT_EQ(call.page_summary["url"], kStart);
  EXPECT_EQ(result.pages, Json::parse(R"([{"url": null, "title": "No dom", "html": ""}])"));
}

TEST(SchemeRunner, LongHtmlIsCut) {
  Harness h;
  std::string html;
  // Each pair is two characters in three bytes, so 10000 characters take 15000 bytes and 8000 take
  // 12000. A cut counted in bytes would give shorter text and fail both checks.
  for (int i = 0; i < 25000; ++i) html += (i % 2 == 0) ? "a" : "ü";
  h.fetcher->snapshots[kStart] = {Json{{"url", kStart}, {"html", html}}};
  CrawlerContext ctx = h.context();
  ctx.orchestrator = h.planner;
  const CrawlerResult result = SchemeRunnerCrawler().run(task(), 1, 1, ctx);
  const std::string sample = h.planner->calls.at(0).page_summary["sample_html"];
  EXPECT_EQ(sample, html.substr(0, 15000));                   // 10000 characters
  EXPECT_EQ(result.pages[0]["html"], html.substr(0, 12000));  // 8000 characters
}

TEST(SchemeRunner, Failures) {
  {
    // A pending task is not resolved here: the run fails before opening anything.
    Harness h;
    CrawlerContext ctx = h.context();
    ctx.orchestrator = h.planner;
    Collector collector;
    EXPECT_THROW(SchemeRunnerCrawler().run(collector.collect(kStart, "x"), 1, 1, ctx),
                 AttributeError);
    EXPECT_TRUE(h.events->empty());
  }
  {
    // Without a planner the run fails after the open and leaves the fetcher open.
    Harness h;
    EXPECT_THROW(SchemeRunnerCrawler().run(task(), 1, 1, h.context()), AttributeError);
    EXPECT_EQ(*h.events, (Events{"open " + kStart}));
  }
  {
    Harness h;
    h.planner->on_call = [] { throw RuntimeError("model down"); };
    CrawlerContext ctx = h.context();
    ctx.orchestrator = h.planner;
    EXPECT_THROW(SchemeRunnerCrawler().run(task(), 1, 1, ctx), RuntimeError);
    // The planner's error reaches the caller, and the close that follows a good answer is not
    // reached.
    EXPECT_EQ(h.fetcher->closes, 0);
  }
}

TEST(SchemeRunner, ThroughTheServiceFromThePackage) {
  Harness h;
  h.planner->answer.data = {{"scratchpad", {{"child_pages", Json::array({{{"url", "/x"}}})}}}};
  CrawlerContext ctx = h.context();
  ctx.orchestrator = h.planner;
  CrawlerService service(ctx);
  const double page_limit = 2.9;  // an integer argument: the fraction is cut
  // The item limit is left out, so the 100 expected below is the service's default.
  const CrawlerResult result =
      service.run("scheme_runner", task(), static_cast<std::int64_t>(page_limit));
  EXPECT_EQ(result.pages, Json::parse(R"([{"url": "/x"}])"));
  EXPECT_EQ(result.extras["limits"], Json({{"page_limit", 2}, {"item_limit", 100}}));
  EXPECT_NE(h.planner->calls.at(0).goal.find("不超过 2 页、约 100 条"), std::string::npos);
}

}  // namespace
}  // namespace gleanstack::crawler
