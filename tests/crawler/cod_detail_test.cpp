#include <gtest/gtest.h>

#include <filesystem>

#include "gleanstack/core/errors.h"
#include "gleanstack/crawler/crawler.h"
#include "gleanstack/receiver.h"
#include "tests/crawler/crawl_doubles.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace gleanstack::crawler {
namespace {

using doubles::Events;
using doubles::Harness;
using doubles::items;
using doubles::QuickCODDetailCrawler;
using gleanstack::testing::LogCapture;
using gleanstack::testing::TempDir;
using llm::PlanConfig;
using llm::PlanConfigCache;

const std::string kStart = "https://shop.example/list";

CrawlTask task(std::optional<bool> use_llm_planner = std::nullopt) {
  auto options = std::make_shared<CrawlOptions>();
  options->use_llm_planner = use_llm_planner;
  return CrawlTask{.url = kStart, .what = "商品列表", .options = options};
}

Json start_snapshot(const std::string& title) {
  return Json{{"url", kStart}, {"title", title}, {"html", "<ul><li>x</li></ul>"}};
}

std::vector<std::string> keys_of(const Json& map) {
  std::vector<std::string> keys;
  for (auto it = map.begin(); it != map.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(CODDetailRun, FallbackPlanListOnly) {
  Harness h;
  h.fetcher->snapshots[kStart] = {start_snapshot("first"), start_snapshot("second")};
  h.operators.list_batches = {items(0, 3)};
  const CrawlTask t = task();
  LogCapture logs;
  const CrawlerResult result = QuickCODDetailCrawler(h.events).run(t, 5, 100, h.context());

  EXPECT_EQ(*h.events, (Events{"open " + kStart, "wait", "open " + kStart, "wait",
                               "step op_list_shallow", "open https://shop.example/p/0", "close"}));
  for (const auto& open : h.fetcher->opens) EXPECT_EQ(open.second, t.options);
  EXPECT_EQ(result.first, start_snapshot("first"));
  EXPECT_EQ(result.pages, items(0, 3));
  PlanConfig expected_plan{
      .strategy_type = "list_only",
      .list = {.item_selector = "a", .fields = Json::array({"title", "link"}), .item_limit = 100}};
  EXPECT_EQ(result.plan, expected_plan.to_dict());
  ASSERT_TRUE(result.report.is_array());
  ASSERT_EQ(result.report.size(), 1u);
  EXPECT_EQ(result.report[0]["name"], "op_list_shallow");
  EXPECT_EQ(keys_of(result.extras),
            (std::vector<std::string>{"schemas", "first_detail_dom_for_planning"}));
  EXPECT_EQ(result.extras["schemas"],
            Json::parse(R"({"list": {"item_selector": "a", "fields": ["title", "link"]},
                            "detail": {"fields": {}}})"));
  EXPECT_EQ(result.extras["first_detail_dom_for_planning"],
            Json::parse(R"({"url": "https://shop.example/p/0", "title": "T", "nodes": []})"));

  EXPECT_EQ(logs.texts(),
            (std::vector<std::string>{
                "[CODDetailCrawler] Starting crawl for URL: " + kStart,
                "[CODDetailCrawler] What to crawl: 商品列表",
                "[CODDetailCrawler] Page limit: 5, Item limit: 100",
                "[Crawler] Opened first page: " + kStart,
                "[Crawler] Generating plan from HTML... " + kStart + " first",
                "[Crawler] Generated plan_config: strategy_type=list_only",
                "[CODDetailCrawler] Re-opening start URL for execution...",
                "[CODDetailCrawler] Re-opened: " + kStart,
                "[Crawler] list_only round 1: 3 items (deduped)",
                "[Crawler] Pagination disabled, stopping (list_only)",
                "[Crawler] Collected 3 items (list_only mode).",
                "[Crawler] Building planning DOM for first child: https://shop.example/p/0",
            }));
}

TEST(CODDetailRun, FallbackPlanIsCachedForTheNextRun) {
  TempDir dir;
  Harness h;
  h.operators.list_batches = {items(0, 1)};
  CrawlerContext ctx = h.context();
  ctx.recipe_store = std::make_shared<PlanConfigCache>(dir.path());
  QuickCODDetailCrawler(h.events).run(task(), 1, 20, ctx);
  const std::filesystem::path file = dir.path() / "shop.example.json";
  ASSERT_TRUE(std::filesystem::exists(file));
  const Json stored = Json::parse(gleanstack::testing::read_file(file));
  EXPECT_EQ(stored["list"], Json::parse(R"({"operator": "op_list_shallow", "as_key": "list_items",
                            "item_selector": "a", "fields": ["title", "link"], "item_limit": 20})"));

  // The next run on the same host takes the stored plan, whatever its limits.
  LogCapture logs;
  const CrawlerResult again = QuickCODDetailCrawler(h.events).run(task(), 1, 99, ctx);
  EXPECT_TRUE(logs.contains("[Crawler] Loaded plan_config from cache"));
  EXPECT_EQ(again.plan["list"]["item_limit"], 20);
}

TEST(CODDetailRun, PlannerPlanListDetail) {
  Harness h;
  Json dom = {{"url", kStart}, {"title", "Shop"}, {"nodes", Json::array({{{"tag", "li"}}})}};
  Json snap = start_snapshot("Shop");
  snap["dom_serialized"] = dom;
  h.fetcher->snapshots[kStart] = {snap};
  h.fetcher->snapshots["https://shop.example/p/0"] = {
      Json{{"url", "https://shop.example/p/0"}, {"dom_serialized", {{"nodes", Json::array()}}}}};
  h.operators.list_batches = {items(0, 2)};
  PlanConfig plan;
  plan.strategy_type = "list_detail";
  plan.list.item_selector = "li.card";
  h.planner->answer.plan_config = plan;
  CrawlerContext ctx = h.context();
  ctx.orchestrator = h.planner;

  LogCapture logs;
  const CrawlerResult result = QuickCODDetailCrawler(h.events).run(task(), 2, 10, ctx);
  ASSERT_EQ(h.planner->calls.size(), 1u);
  const auto& call = h.planner->calls[0];
  EXPECT_EQ(call.goal, "商品列表");
  EXPECT_TRUE(call.planning_mode);
  EXPECT_EQ(call.ctx, &ctx);
  EXPECT_EQ(keys_of(call.page_summary), (std::vector<std::string>{"title", "dom_for_planning",
                                                                  "sample_html", "url", "limits"}));
  EXPECT_EQ(call.page_summary["dom_for_planning"], dom);
  EXPECT_EQ(call.page_summary["title"], "Shop");
  EXPECT_EQ(call.page_summary["limits"], Json({{"page_limit", 2}, {"item_limit", 10}}));

  EXPECT_EQ(*h.events,
            (Events{"open " + kStart, "wait", "open " + kStart, "wait", "step op_list_shallow",
                    "step op_visit_each", "open https://shop.example/p/0", "close"}));
  EXPECT_EQ(result.pages.size(), 2u);
  EXPECT_EQ(result.pages[0]["html"], "<p>detail</p>");
  EXPECT_EQ(result.plan, plan.to_dict());
  EXPECT_EQ(result.extras["first_detail_dom_for_planning"], Json({{"nodes", Json::array()}}));
  EXPECT_EQ(result.extras["schemas"]["list"],
            Json::parse(R"({"item_selector": "li.card", "fields": []})"));
  EXPECT_TRUE(logs.contains("[Crawler] Collected 2 detail pages (list_detail mode)."));
  EXPECT_TRUE(logs.contains("[Crawler] Generated plan_config: strategy_type=list_detail"));
}

TEST(CODDetailRun, RecordsAndFirstChild) {
  struct Case {
    const char* label;
    const char* strategy_type;
    Json as_key;
    Json scratch_keys;
    Json batch;
    std::vector<std::string> opens_after_rounds;
    Json first_detail;
    const char* collected_line;
  };
  const Json ab = Json::parse(R"([{"url": "", "href": "https://shop.example/h", "link": "/l"}])");
  const Case cases[] = {
      {"translated key",
       "list_only",
       "cards",
       {{"list_items", "cards"}},
       items(0, 1),
       {"open https://shop.example/p/0"},
       Json::parse(R"({"url": "https://shop.example/p/0", "title": "T", "nodes": []})"),
       "[Crawler] Collected 1 items (list_only mode)."},
      {"translation wins over as_key",
       "list_only",
       "raw",
       {{"list_items", "cards"}},
       items(0, 1),
       {},
       nullptr,
       "[Crawler] Collected 0 items (list_only mode)."},
      {"scratch_keys a list",
       "list_only",
       "list_items",
       Json::array({1}),
       items(0, 1),
       {"open https://shop.example/p/0"},
       Json::parse(R"({"url": "https://shop.example/p/0", "title": "T", "nodes": []})"),
       "[Crawler] Collected 1 items (list_only mode)."},
      {"empty url falls to href",
       "list_only",
       "list_items",
       Json::object(),
       ab,
       {"open https://shop.example/h"},
       Json::parse(R"({"url": "https://shop.example/h", "title": "T", "nodes": []})"),
       "[Crawler] Collected 1 items (list_only mode)."},
      {"no address",
       "list_only",
       "list_items",
       Json::object(),
       Json::parse(R"([{"title": "x", "url": null}])"),
       {},
       nullptr,
       "[Crawler] Collected 1 items (list_only mode)."},
      {"nothing collected",
       "list_only",
       "list_items",
       Json::object(),
       Json::array(),
       {},
       nullptr,
       "[Crawler] Collected 0 items (list_only mode)."},
      {"unknown strategy type",
       "grid",
       "list_items",
       Json::object(),
       items(0, 1),
       {},
       nullptr,
       "[Crawler] Collected 0 items (unknown strategy type)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Harness h;
    h.operators.list_batches = {c.batch};
    PlanConfig plan;
    plan.strategy_type = c.strategy_type;
    plan.list.as_key = c.as_key;
    plan.scratch_keys = c.scratch_keys;
    h.planner->answer.plan_config = plan;
    CrawlerContext ctx = h.context();
    ctx.orchestrator = h.planner;
    LogCapture logs;
    const CrawlerResult result = QuickCODDetailCrawler(h.events).run(task(), 1, 10, ctx);

    Events expected{"open " + kStart, "wait", "open " + kStart, "wait"};
    if (std::string(c.strategy_type) == "list_only") expected.push_back("step op_list_shallow");
    for (const auto& o : c.opens_after_rounds) expected.push_back(o);
    expected.push_back("close");
    EXPECT_EQ(*h.events, expected);
    EXPECT_EQ(result.extras["first_detail_dom_for_planning"], c.first_detail);
    EXPECT_TRUE(logs.contains(c.collected_line));
    EXPECT_TRUE(result.report.is_array());
    if (std::string(c.strategy_type) == "grid") {
      EXPECT_EQ(result.report, Json::array());
      EXPECT_EQ(result.pages, Json::array());
    }
  }
}

TEST(CODDetailRun, FirstChildFailures) {
  {
    Harness h;
    h.operators.list_batches = {items(0, 1)};
    h.fetcher->failing.insert("https://shop.example/p/0");
    LogCapture logs;
    const CrawlerResult result = QuickCODDetailCrawler(h.events).run(task(), 1, 10, h.context());
    EXPECT_TRUE(result.extras["first_detail_dom_for_planning"].is_null());
    EXPECT_EQ(h.fetcher->closes, 1);
    EXPECT_EQ(logs.texts("warning"),
              (std::vector<std::string>{
                  "[Crawler] Failed to build planning DOM: cannot open https://shop.example/p/0"}));
  }
  {
    // A record page without DOM and address: the record's address stands in.
    Harness h;
    h.operators.list_batches = {items(0, 1)};
    h.fetcher->snapshots["https://shop.example/p/0"] = {Json::object()};
    const CrawlerResult result = QuickCODDetailCrawler(h.events).run(task(), 1, 10, h.context());
    EXPECT_EQ(result.extras["first_detail_dom_for_planning"],
              Json::parse(R"({"url": "https://shop.example/p/0", "title": "", "nodes": []})"));
  }
  {
    // A first record that is not a map fails the run.
    Harness h;
    h.operators.list_batches = {Json::array({"https://shop.example/p/0"})};
    EXPECT_THROW(QuickCODDetailCrawler(h.events).run(task(), 1, 10, h.context()), AttributeError);
    EXPECT_EQ(h.fetcher->closes, 0);
  }
}

TEST(CODDetailRun, FirstChildAddressesThatAreNotWebAreNeverOpened) {
  const char* const addresses[] = {"file:///etc/passwd",     "FILE:///etc/passwd",
                                   "javascript:alert(1)",    "data:text/html,<p>x</p>",
                                   "chrome://settings",      "/p/0",
                                   "ftp://shop.example/p/0", "http://[::1/p/0"};
  for (const char* address : addresses) {
    SCOPED_TRACE(address);
    Harness h;
    h.operators.list_batches = {Json::array({Json{{"url", address}, {"title", "x"}}})};
    LogCapture logs;
    const CrawlerResult result = QuickCODDetailCrawler(h.events).run(task(), 1, 10, h.context());
    EXPECT_EQ(*h.events, (Events{"open " + kStart, "wait", "open " + kStart, "wait",
                                 "step op_list_shallow", "close"}));
    EXPECT_TRUE(result.extras["first_detail_dom_for_planning"].is_null());
    EXPECT_EQ(logs.texts("warning"),
              (std::vector<std::string>{
                  std::string("[Crawler] Skipping first child that is not an http(s) address: ") +
                  address}));
  }
}

TEST(CODDetailRun, PlanningFailureLeavesTheFetcherOpen) {
  Harness h;
  h.planner->on_call = [] { throw RuntimeError("model unavailable"); };
  CrawlerContext ctx = h.context();
  ctx.orchestrator = h.planner;
  EXPECT_THROW(QuickCODDetailCrawler(h.events).run(task(), 1, 10, ctx), RuntimeError);
  EXPECT_EQ(h.fetcher->closes, 0);
  EXPECT_EQ(*h.events, (Events{"open " + kStart, "wait"}));
}

TEST(CODDetailRun, StartSnapshotWithoutDomOrHtml) {
  Harness h;
  h.fetcher->snapshots[kStart] = {Json{{"dom_serialized", nullptr}, {"title", "Only title"}}};
  CrawlerContext ctx = h.context();
  ctx.orchestrator = h.planner;
  LogCapture logs;
  QuickCODDetailCrawler(h.events).run(task(), 1, 10, ctx);
  ASSERT_EQ(h.planner->calls.size(), 1u);
  const Json& summary = h.planner->calls[0].page_summary;
  EXPECT_EQ(summary["dom_for_planning"],
            Json::parse(R"({"url": "", "title": "Only title", "nodes": []})"));
  EXPECT_EQ(summary["sample_html"], "");
  EXPECT_EQ(summary["url"], kStart);
  EXPECT_TRUE(logs.contains("[Crawler] Opened first page: "));
  EXPECT_TRUE(logs.contains("[Crawler] Generating plan from HTML...  Only title"));
  // The planner gave no plan: the planner fallback plan.
  EXPECT_TRUE(logs.contains("[Crawler] Generated plan_config: strategy_type=list_only"));
}

TEST(CODDetailRun, PendingTaskIsResolvedFirst) {
  Harness h;
  Collector collector;
  const CrawlerResult result =
      QuickCODDetailCrawler(h.events).run(collector.collect(kStart, "what"), 1, 10, h.context());
  EXPECT_EQ(h.fetcher->opens.at(0).first, kStart);
  ASSERT_NE(h.fetcher->opens.at(0).second, nullptr);  // the receiver's default options
  EXPECT_EQ(result.first["url"], kStart);
}

// ---- planning ----

TEST(CODDetailPlanning, WhoPlans) {
  struct Case {
    const char* label;
    bool has_planner;
    bool ctx_allows;
    std::optional<bool> task_allows;
    bool planner_called;
    bool disabled_line;
  };
  const Case cases[] = {
      {"planner", true, true, std::nullopt, true, false},
      {"task says yes", true, true, true, true, false},
      {"context off", true, false, true, false, true},
      {"task off", true, true, false, false, true},
      {"no planner", false, true, std::nullopt, false, false},
      {"no planner, context off", false, false, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Harness h;
    CrawlerContext ctx = h.context();
    if (c.has_planner) ctx.orchestrator = h.planner;
    ctx.use_llm_planner = c.ctx_allows;
    LogCapture logs;
    const auto planning =
        CODDetailCrawler().plan_from_html("<p></p>", task(c.task_allows), ctx, 2, 30);
    EXPECT_EQ(h.planner->calls.size(), c.planner_called ? 1u : 0u);
    EXPECT_EQ(logs.contains("[Crawler] LLM planning disabled by context/task, using fallback plan"),
              c.disabled_line);
    if (!c.planner_called) {
      EXPECT_EQ(planning.plan.list.item_selector, "a");
      EXPECT_EQ(planning.plan.list.item_limit, 30);
      EXPECT_EQ(planning.list_schema,
                Json::parse(R"({"item_selector": "a", "fields": ["title", "link"]})"));
    } else {
      // The planner answered without a plan.
      EXPECT_EQ(planning.plan.list.item_selector, "");
      EXPECT_EQ(planning.plan.list.item_limit, 30);
      EXPECT_EQ(planning.list_schema, Json::parse(R"({"item_selector": "", "fields": []})"));
    }
    EXPECT_EQ(planning.detail_schema, Json::parse(R"({"fields": {}})"));
  }
}

TEST(CODDetailPlanning, PlanCache) {
  TempDir dir;
  auto cache = std::make_shared<PlanConfigCache>(dir.path());
  PlanConfig stored;
  stored.strategy_type = "list_detail";
  stored.list.item_selector = "div.stored";
  PlanConfig made;
  made.list.item_selector = "li.made";

  Harness h;
  h.planner->answer.plan_config = made;
  CrawlerContext ctx = h.context();
  ctx.orchestrator = h.planner;
  ctx.recipe_store = cache;
  const std::filesystem::path file = cache->path_for(kStart);

  // A stored plan wins; nothing is saved.
  cache->save("https://shop.example/other", stored);
  const std::string before = gleanstack::testing::read_file(file);
  {
    LogCapture logs;
    const auto planning = CODDetailCrawler().plan_from_html("", task(), ctx, 1, 1);
    EXPECT_EQ(planning.plan, PlanConfig::from_dict(stored.to_dict()));
    EXPECT_EQ(planning.list_schema["item_selector"], "div.stored");
    EXPECT_TRUE(h.planner->calls.empty());
    EXPECT_TRUE(logs.contains("[Crawler] Loaded plan_config from cache"));
    EXPECT_EQ(gleanstack::testing::read_file(file), before);
  }
  // A forced refresh drops it, plans again and saves the new plan.
  ctx.force_plan_refresh = true;
  {
    const auto planning = CODDetailCrawler().plan_from_html("", task(), ctx, 1, 1);
    EXPECT_EQ(planning.plan, made);
    EXPECT_EQ(h.planner->calls.size(), 1u);
    EXPECT_EQ(cache->load(kStart).value(), PlanConfig::from_dict(made.to_dict()));
  }
  // Fallback plans are saved too.
  ctx.orchestrator = nullptr;
  {
    CODDetailCrawler().plan_from_html("", task(), ctx, 1, 7);
    EXPECT_EQ(cache->load(kStart)->list.item_selector, "a");
    EXPECT_EQ(cache->load(kStart)->list.item_limit, 7);
  }
  // A forced refresh without a cache touches nothing.
  ctx.recipe_store = nullptr;
  CODDetailCrawler().plan_from_html("", task(), ctx, 1, 9);
  EXPECT_EQ(cache->load(kStart)->list.item_limit, 7);
}

TEST(CODDetailPlanning, PageSummary) {
  struct Case {
    const char* label;
    Json planning_state;
    Json dom;
    Json url;
    Json title;
  };
  const Json fallback = {{"url", kStart}, {"title", ""}, {"nodes", Json::array()}};
  const Json empty_url = {{"url", ""}, {"title", "Shop"}, {"nodes", Json::array()}};
  const Case cases[] = {
      {"none", nullptr, fallback, kStart, ""},
      {"empty", Json::object(), fallback, kStart, ""},
      {"empty url", empty_url, empty_url, kStart, "Shop"},
      {"own url",
       {{"url", "https://x.example/"}},
       {{"url", "https://x.example/"}},
       "https://x.example/",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Harness h;
    CrawlerContext ctx = h.context();
    ctx.orchestrator = h.planner;
    CODDetailCrawler().plan_from_html("<p/>", task(), ctx, 3, 4, c.planning_state);
    const Json& summary = h.planner->calls.at(0).page_summary;
    EXPECT_EQ(summary["dom_for_planning"], c.dom);
    EXPECT_EQ(summary["url"], c.url);
    EXPECT_EQ(summary["title"], c.title);
  }
}

TEST(CODDetailPlanning, SampleHtmlAndArguments) {
  Harness h;
  CrawlerContext ctx = h.context();
  ctx.orchestrator = h.planner;
  std::string long_html;
  for (int i = 0; i < 10001; ++i) long_html += "é";
  CODDetailCrawler().plan_from_html(long_html, task(), ctx, 1, 1);
  CODDetailCrawler().plan_from_html(long_html.substr(0, 20000), task(), ctx, 1, 1);
  EXPECT_EQ(h.planner->calls.at(0).page_summary["sample_html"], long_html.substr(0, 20000));
  EXPECT_EQ(h.planner->calls.at(1).page_summary["sample_html"], long_html.substr(0, 20000));

  EXPECT_THROW(CODDetailCrawler().plan_from_html(5, task(), ctx, 1, 1), TypeError);
  EXPECT_THROW(CODDetailCrawler().plan_from_html("", task(), ctx, 1, 1, Json::array({1})),
               TypeError);
}

}  // namespace
}  // namespace gleanstack::crawler
