/*
 * Drives the list/detail crawler against scripted doubles, so runs, planning and plan checking can
 * be tested without a browser, a network or a model. A test fills a Harness with page snapshots,
 * list batches and sometimes a planner answer, takes a context from it, and attaches the planner
 * or plan cache before the crawl, because the run reads them from there. The crawler double and
 * the Harness write to one shared event list, which is how the tests prove the order of opens,
 * waits, steps and the close. The first group runs whole crawls, the later ones call
 * plan_from_html and check_plan directly. Captured log lines are compared word for word, so
 * rewording a message in the crawler breaks tests here.
 */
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

// The plan cache names its file after the host of this address, shop.example.json, so a test that
// reads the file by name depends on it.
const std::string kStart = "https://shop.example/list";

// Options are allocated even when nothing is set, so a test can check that the same pointer
// reaches the fetcher. Leaving the argument out keeps the planner choice unset, which is a
// different case from true or false.
CrawlTask task(std::optional<bool> use_llm_planner = std::nullopt) {
  auto options = std::make_shared<CrawlOptions>();
  options->use_llm_planner = use_llm_planner;
  return CrawlTask{.url = kStart, .what = "商品列表", .options = options};
}

// Carries no dom_serialized on purpose: a run that starts from it has to plan without a ready DOM.
// Tests that need one add the key themselves.
Json start_snapshot(const std::string& title) {
  return Json{{"url", kStart}, {"title", title}, {"html", "<ul><li>x</li></ul>"}};
}

// Returns keys in iteration order. The expected lists are not alphabetical ("schemas" comes before
// "first_detail_dom_for_planning"), so comparing them also checks that the map keeps insertion
// order.
std::vector<std::string> keys_of(const Json& map) {
  std::vector<std::string> keys;
  for (auto it = map.begin(); it != map.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(CODDetailRun, FallbackPlanListOnly) {
  Harness h;
  // One snapshot for each of the two opens of the start page: the first is planned from, the
  // second is the page the steps run on. The different titles show which of them ends up in the
  // result.
  h.fetcher->snapshots[kStart] = {start_snapshot("first"), start_snapshot("second")};
  h.operators.list_batches = {items(0, 3)};
  const CrawlTask t = task();
  LogCapture logs;
  const CrawlerResult result = QuickCODDetailCrawler(h.events).run(t, 5, 100, h.context());

  // The start page is opened twice because planning happens between the two opens. The first child
  // is opened after the list step, with no wait after it, and the close comes last.
  EXPECT_EQ(*h.events, (Events{"open " + kStart, "wait", "open " + kStart, "wait",
                               "step op_list_shallow", "open https://shop.example/p/0", "close"}));
  // Compares shared pointers, not contents: the task's own options object must reach both start
  // opens and the child open.
  for (const auto& open : h.fetcher->opens) EXPECT_EQ(open.second, t.options);
  // The snapshot taken for planning is the one returned, not the one from the second open.
  EXPECT_EQ(result.first, start_snapshot("first"));
  EXPECT_EQ(result.pages, items(0, 3));
  // This is the fixed plan used when the context has no planner. Its item_limit of 100 is the
  // run's argument; the page limit of 5 leaves no trace in the plan.
  PlanConfig expected_plan{
      .strategy_type = "list_only",
      .list = {.item_selector = "a", .fields = Json::array({"title", "link"}), .item_limit = 100}};
  EXPECT_EQ(result.plan, expected_plan.to_dict());
  // Asserted rather than expected, because indexing element 0 below needs a non-empty array.
  ASSERT_TRUE(result.report.is_array());
  ASSERT_EQ(result.report.size(), 1u);
  EXPECT_EQ(result.report[0]["name"], "op_list_shallow");
  EXPECT_EQ(keys_of(result.extras),
            (std::vector<std::string>{"schemas", "first_detail_dom_for_planning"}));
  // The list schema holds the selector and fields but leaves out the item limit that the plan
  // carries.
  EXPECT_EQ(result.extras["schemas"],
            Json::parse(R"({"list": {"item_selector": "a", "fields": ["title", "link"]},
                            "detail": {"fields": {}}})"));
  // No snapshot is scripted for the child, so the title "T" comes from the fetcher double's
  // default page. That page has no DOM, so one with empty nodes is built from its address and
  // title.
  EXPECT_EQ(result.extras["first_detail_dom_for_planning"],
            Json::parse(R"({"url": "https://shop.example/p/0", "title": "T", "nodes": []})"));

  // The whole log is compared, so an added, missing or reordered line fails the test. The plan
  // line shows the title "first", proof that planning used the first snapshot.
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

TEST(CODDetailRun, FallbackPlansAreCachedWithoutTheRunsItemLimit) {
  // Without a planner, and with a planner that answers no plan.
  for (const bool planner : {false, true}) {
    SCOPED_TRACE(planner ? "planner fallback plan" : "fixed fallback plan");
    TempDir dir;
    Harness h;
    // The planner's answer is left without a plan, so the planner round of this loop ends in the
    // planner fallback plan rather than in a plan of its own.
    h.operators.list_batches = {items(0, 1)};
    CrawlerContext ctx = h.context();
    if (planner) ctx.orchestrator = h.planner;
    ctx.recipe_store = std::make_shared<PlanConfigCache>(dir.path());
    // The run itself keeps to its limit.
    const CrawlerResult first = QuickCODDetailCrawler(h.events).run(task(), 1, 2, ctx);
    // The limit of 2 appears both in the reported plan and in the parameters the list step
    // received.
    EXPECT_EQ(first.plan["list"]["item_limit"], 2);
    EXPECT_EQ(h.operators.list_params.at(0)["item_limit"], 2);
    // Reads the file directly instead of going through the cache, so the stored form itself is
    // checked.
    const Json stored =
        Json::parse(gleanstack::testing::read_file(dir.path() / "shop.example.json"));
    // The selector tells the two fallback plans apart: the fixed one looks for "a", the planner
    // fallback leaves the selector empty.
    EXPECT_EQ(stored["list"]["item_selector"], planner ? "" : "a");
    // The key has to be there with a null value. If the first run's 2 were stored, every later run
    // on this host would be held to two items.
    EXPECT_TRUE(stored["list"].contains("item_limit"));
    EXPECT_TRUE(stored["list"]["item_limit"].is_null());

    // The next run on the same host takes the stored plan with its own limit.
    LogCapture logs;
    const CrawlerResult again = QuickCODDetailCrawler(h.events).run(task(), 1, 99, ctx);
    EXPECT_TRUE(logs.contains("[Crawler] Loaded plan_config from cache"));
    // The harness is shared by both runs, so a count of 1 means the second run took the cached
    // plan and did not ask the planner again.
    EXPECT_EQ(h.planner->calls.size(), planner ? 1u : 0u);
    // The run's limit is filled in for the step's parameters only. The plan stays null while the
    // list step gets 99, so a cached plan can serve runs with different limits.
    EXPECT_TRUE(again.plan["list"]["item_limit"].is_null());
    EXPECT_EQ(h.operators.list_params.at(1)["item_limit"], 99);
  }
}

TEST(CODDetailRun, AStoredItemLimitIsObeyed) {
  TempDir dir;
  auto cache = std::make_shared<PlanConfigCache>(dir.path());
  // Written as raw JSON so that the limit is part of the stored plan itself, unlike a limit taken
  // over from a run, which is removed before saving.
  gleanstack::testing::write_file(
      cache->path_for(kStart),
      R"({"strategy_type": "list_only", "list": {"item_selector": "a", "item_limit": 2}})");
  Harness h;
  h.operators.list_batches = {items(0, 1)};
  CrawlerContext ctx = h.context();
  ctx.recipe_store = cache;
  const CrawlerResult result = QuickCODDetailCrawler(h.events).run(task(), 1, 99, ctx);
  // The stored 2 is used although the run allows 99. Only a null limit in the plan gives way to
  // the run's own value.
  EXPECT_EQ(result.plan["list"]["item_limit"], 2);
  EXPECT_EQ(h.operators.list_params.at(0)["item_limit"], 2);
  // The plan is kept as it was stored.
  EXPECT_EQ(cache->load(kStart)->list.item_limit, 2);
}

// Covers when a run writes, keeps or deletes the cached plan. A fresh plan is saved once records
// were found, a cached plan that finds nothing is deleted, and a failed run neither saves a fresh
// plan nor deletes a cached one.
TEST(CODDetailRun, OnlyPlansThatWorkedAreKept) {
  const std::string no_records = "[Crawler] plan_config not cached: the run collected no records";
  const std::string dropped =
      "[Crawler] Cached plan_config collected no records; removed it from the cache, so the next "
      "run plans again";
  // The two plans differ only in their selector, so reading the selector back from the cache is
  // enough to tell which of them was kept.
  PlanConfig stored;
  stored.list.item_selector = "li.stored";
  PlanConfig made;
  made.list.item_selector = "li.made";
  struct Case {
    const char* label;
    bool cached;       // a plan is stored before the run
    bool planner;      // a planner answers `made`
    bool finds;        // the list step finds records
    bool fails;        // the run fails after planning
    Json kept;         // the list selector stored after the run, null for no file
    std::string line;  // a warning the run logs ("" for none)
  };
  // The failing rows set finds to true, but the list step is never reached: the second open throws
  // first. They therefore test the failure alone, not an empty result.
  const Case cases[] = {
      {"planned, found records", false, true, true, false, "li.made", ""},
      {"planned, found nothing", false, true, false, false, nullptr, no_records},
      {"fallback, found records", false, false, true, false, "a", ""},
      {"fallback, found nothing", false, false, false, false, nullptr, no_records},
      {"planned, run failed", false, true, true, true, nullptr,
       "[Crawler] plan_config not cached: the run failed: cannot open " + kStart},
      {"cached, found records", true, true, true, false, "li.stored", ""},
      {"cached, found nothing", true, true, false, false, nullptr, dropped},
      {"cached, run failed", true, true, true, true, "li.stored", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    auto cache = std::make_shared<PlanConfigCache>(dir.path());
    if (c.cached) cache->save(kStart, stored);
    Harness h;
    // With no batch scripted the list step yields no records, which is the "found nothing"
    // outcome.
    if (c.finds) h.operators.list_batches = {items(0, 2)};
    h.planner->answer.plan_config = made;
    CrawlerContext ctx = h.context();
    if (c.planner) ctx.orchestrator = h.planner;
    ctx.recipe_store = cache;
    // The second open of the start page fails.
    auto fail_second_open = [&] { h.fetcher->failing.insert(kStart); };
    LogCapture logs;
    if (c.fails) {
      // Makes a run fail between planning and execution. The hook fires in the wait after the
      // first open and marks the start page as failing, so planning still succeeds and the re-open
      // throws. Marking it before the run would break the first open and no plan would ever be
      // made.
      struct FailingAfterPlanning : QuickCODDetailCrawler {
        using QuickCODDetailCrawler::QuickCODDetailCrawler;
        std::function<void()> after_first_wait;
        // Mutable because the overridden method is const. The counter limits the hook to the first
        // wait.
        mutable int waits = 0;
        void post_open_wait(const CrawlerContext&) const override {
          if (waits++ == 0) after_first_wait();
        }
      } crawler(h.events);
      // Has to be set before run, since calling an empty std::function throws
      // std::bad_function_call instead of the expected RuntimeError.
      crawler.after_first_wait = fail_second_open;
      EXPECT_THROW(crawler.run(task(), 1, 10, ctx), RuntimeError);
    } else {
      const CrawlerResult result = QuickCODDetailCrawler(h.events).run(task(), 1, 10, ctx);
      EXPECT_EQ(result.pages.size(), c.finds ? 2u : 0u);
    }
    // A missing file loads as an empty optional, which is turned into a JSON null here so that one
    // comparison covers both "this plan was kept" and "nothing was kept".
    const std::optional<PlanConfig> kept = cache->load(kStart);
    EXPECT_EQ(kept ? Json(kept->list.item_selector) : Json(nullptr), c.kept);
    const auto warnings = logs.texts("warning");
    if (c.line.empty()) {
      // The streamed message is evaluated only when the expectation fails, that is when there is
      // at least one warning, so front() is not called on an empty list.
      EXPECT_TRUE(warnings.empty()) << warnings.front();
    } else {
      // Compares the full list, so a second warning in the same run fails the case too.
      EXPECT_EQ(warnings, std::vector<std::string>{c.line});
    }
  }
}

TEST(CODDetailRun, PlannerPlanListDetail) {
  Harness h;
  // This DOM has a node in it, so it can't be mistaken for the empty one that is built when a
  // snapshot has none.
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
  // Asserted first because the next line takes a reference to the first call.
  ASSERT_EQ(h.planner->calls.size(), 1u);
  const auto& call = h.planner->calls[0];
  EXPECT_EQ(call.goal, "商品列表");
  EXPECT_TRUE(call.planning_mode);
  // Compares addresses: the planner must receive the caller's context object itself, not a copy of
  // it.
  EXPECT_EQ(call.ctx, &ctx);
  EXPECT_EQ(keys_of(call.page_summary), (std::vector<std::string>{"title", "dom_for_planning",
                                                                  "sample_html", "url", "limits"}));
  EXPECT_EQ(call.page_summary["dom_for_planning"], dom);
  EXPECT_EQ(call.page_summary["title"], "Shop");
  // Both limits come straight from the arguments of run, 2 pages and 10 items, so the planner can
  // take them into account.
  EXPECT_EQ(call.page_summary["limits"], Json({{"page_limit", 2}, {"item_limit", 10}}));

  // A list_detail plan adds op_visit_each after the list step. The child open that follows belongs
  // to the planning DOM; the visit step is a double and records no opens of its own.
  EXPECT_EQ(*h.events,
            (Events{"open " + kStart, "wait", "open " + kStart, "wait", "step op_list_shallow",
                    "step op_visit_each", "open https://shop.example/p/0", "close"}));
  EXPECT_EQ(result.pages.size(), 2u);
  // In this mode the pages are the detail pages from the visit step, not the list records the
  // first step found.
  EXPECT_EQ(result.pages[0]["html"], "<p>detail</p>");
  // A planner's own plan is reported unchanged: the run's limit of 10 is not written into it,
  // while the fallback plans do carry the run's limit.
  EXPECT_EQ(result.plan, plan.to_dict());
  // A DOM supplied by the child's snapshot is taken as it is, so no address or title is added to
  // it.
  EXPECT_EQ(result.extras["first_detail_dom_for_planning"], Json({{"nodes", Json::array()}}));
  EXPECT_EQ(result.extras["schemas"]["list"],
            Json::parse(R"({"item_selector": "li.card", "fields": []})"));
  EXPECT_TRUE(logs.contains("[Crawler] Collected 2 detail pages (list_detail mode)."));
  EXPECT_TRUE(logs.contains("[Crawler] Generated plan_config: strategy_type=list_detail"));
}

// Checks where the run looks for the records of the list step and which address of the first
// record it opens. Each case feeds a plan through the planner, so the plan check applies as well.
TEST(CODDetailRun, RecordsAndFirstChild) {
  struct Case {
    const char* label;
    const char* strategy_type;
    Json as_key;
    // Maps the standard key names to the ones a plan uses. With {"list_items": "cards"} the run
    // reads its records from "cards".
    Json scratch_keys;
    Json batch;
    std::vector<std::string> opens_after_rounds;
    Json first_detail;
    const char* collected_line;
  };
  // All three address keys are present but url is empty. An empty text counts as missing, so href
  // is taken next, and link is not used because href already gave an address.
  const Json ab = Json::parse(R"([{"url": "", "href": "https://shop.example/h", "link": "/l"}])");
  // The second case shows what a mismatch costs: the step stores its records under "raw" while the
  // run reads "cards", so it collects 0 items and opens no child, yet does not fail. The case
  // without an address still counts its record and only skips the child.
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
      // Refused by the plan check; the fallback plan collects the same records.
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
      // A plan of a strategy type the crawler does not run is refused: the fallback plan
      // runs in its place.
      {"unknown strategy type",
       "grid",
       "list_items",
       Json::object(),
       items(0, 1),
       {"open https://shop.example/p/0"},
       Json::parse(R"({"url": "https://shop.example/p/0", "title": "T", "nodes": []})"),
       "[Crawler] Collected 1 items (list_only mode)."},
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

    // These five events are the same for all cases. Only the child open, placed between the list
    // step and the close, depends on the case.
    Events expected{"open " + kStart, "wait", "open " + kStart, "wait", "step op_list_shallow"};
    for (const auto& o : c.opens_after_rounds) expected.push_back(o);
    expected.push_back("close");
    EXPECT_EQ(*h.events, expected);
    EXPECT_EQ(result.extras["first_detail_dom_for_planning"], c.first_detail);
    EXPECT_TRUE(logs.contains(c.collected_line));
    EXPECT_TRUE(result.report.is_array());
    // Only the refusal of "grid" is checked in detail here: the reported plan must be the
    // fallback, not the planner's plan with its type replaced.
    if (std::string(c.strategy_type) == "grid") {
      EXPECT_EQ(result.plan["strategy_type"], "list_only");
      EXPECT_TRUE(logs.contains(
          "[Crawler] Planner's plan_config rejected, using the fallback plan: strategy_type "
          "'grid' is not 'list_only' or 'list_detail'"));
    }
  }
}

// The three blocks separate what a run survives from what ends it: a child page that cannot be
// opened costs only its DOM, while a malformed record throws out of the run.
TEST(CODDetailRun, FirstChildFailures) {
  {
    Harness h;
    h.operators.list_batches = {items(0, 1)};
    h.fetcher->failing.insert("https://shop.example/p/0");
    LogCapture logs;
    const CrawlerResult result = QuickCODDetailCrawler(h.events).run(task(), 1, 10, h.context());
    EXPECT_TRUE(result.extras["first_detail_dom_for_planning"].is_null());
    // The failed open is caught inside the run, so the fetcher is still closed, and exactly once.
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
    // The record is a bare text instead of a map, so no address can be read from it by key, even
    // though the text itself is a valid address.
    h.operators.list_batches = {Json::array({"https://shop.example/p/0"})};
    EXPECT_THROW(QuickCODDetailCrawler(h.events).run(task(), 1, 10, h.context()), AttributeError);
    // The exception leaves the run before its close step, so the fetcher has not been closed at
    // this point.
    EXPECT_EQ(h.fetcher->closes, 0);
  }
}

TEST(CODDetailRun, FirstChildAddressesThatAreNotWebAreNeverOpened) {
  // Covers other schemes, an upper-case scheme, a relative path and an http address with an
  // unclosed bracket. "/p/0" shows that addresses are not resolved against the start page, and the
  // last one that an http prefix is not enough when the address cannot be parsed.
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
    // No open stands between the list step and the close, so the address never reached the
    // fetcher. The run itself ends normally.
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
  // Throws from inside the planner call. Unlike an answer without a plan, which leads to the
  // fallback plan, an exception is passed on to the caller.
  h.planner->on_call = [] { throw RuntimeError("model unavailable"); };
  CrawlerContext ctx = h.context();
  ctx.orchestrator = h.planner;
  EXPECT_THROW(QuickCODDetailCrawler(h.events).run(task(), 1, 10, ctx), RuntimeError);
  EXPECT_EQ(h.fetcher->closes, 0);
  // The events stop after the first open and wait, which places planning before the start page is
  // opened again.
  EXPECT_EQ(*h.events, (Events{"open " + kStart, "wait"}));
}

TEST(CODDetailRun, StartSnapshotWithoutDomOrHtml) {
  Harness h;
  // A null DOM is treated like a missing one. The snapshot also has no address and no HTML, so
  // each value in the page summary has to come from a default.
  h.fetcher->snapshots[kStart] = {Json{{"dom_serialized", nullptr}, {"title", "Only title"}}};
  CrawlerContext ctx = h.context();
  ctx.orchestrator = h.planner;
  LogCapture logs;
  QuickCODDetailCrawler(h.events).run(task(), 1, 10, ctx);
  ASSERT_EQ(h.planner->calls.size(), 1u);
  const Json& summary = h.planner->calls[0].page_summary;
  // The built DOM keeps the snapshot's missing address as an empty text, while the summary's own
  // url below falls back to the task's address.
  EXPECT_EQ(summary["dom_for_planning"],
            Json::parse(R"({"url": "", "title": "Only title", "nodes": []})"));
  EXPECT_EQ(summary["sample_html"], "");
  EXPECT_EQ(summary["url"], kStart);
  EXPECT_TRUE(logs.contains("[Crawler] Opened first page: "));
  // The two spaces are intended: the empty address stands between them.
  EXPECT_TRUE(logs.contains("[Crawler] Generating plan from HTML...  Only title"));
  // The planner gave no plan: the planner fallback plan.
  EXPECT_TRUE(logs.contains("[Crawler] Generated plan_config: strategy_type=list_only"));
}

TEST(CODDetailRun, PendingTaskIsResolvedFirst) {
  Harness h;
  Collector collector;
  // collect returns a task that still has to be resolved, and run accepts it directly. The address
  // recorded by the fetcher proves it was resolved before the first open.
  const CrawlerResult result =
      QuickCODDetailCrawler(h.events).run(collector.collect(kStart, "what"), 1, 10, h.context());
  EXPECT_EQ(h.fetcher->opens.at(0).first, kStart);
  ASSERT_NE(h.fetcher->opens.at(0).second, nullptr);  // the receiver's default options
  EXPECT_EQ(result.first["url"], kStart);
}

// ---- planning ----

TEST(CODDetailPlanning, WhoPlans) {
  // The planner is asked only if there is one and neither the context nor the task forbids it. An
  // unset task value leaves the decision to the context.
  struct Case {
    const char* label;
    bool has_planner;
    bool ctx_allows;
    std::optional<bool> task_allows;
    bool planner_called;
    // The message about disabled planning is expected only where a planner exists and was switched
    // off. With no planner there is nothing to disable, even when the context says no.
    bool disabled_line;
  };
  // The "context off" row sets the task to true to show that a task cannot turn planning back on.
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
    // The empty selector marks the plan used after the planner answered without one, "a" the plan
    // used when it was not asked. Both take the limit of 30 from the arguments.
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
  // The cache path depends on the host, so the plan saved below for another page of this host
  // lands in the same file and is found for the start page.
  const std::filesystem::path file = cache->path_for(kStart);

  // A stored plan wins; nothing is saved.
  cache->save("https://shop.example/other", stored);
  // Kept as text for two later checks: that a cache hit does not rewrite the file, and that a
  // refresh without a cache leaves it alone.
  const std::string before = gleanstack::testing::read_file(file);
  {
    LogCapture logs;
    const auto planning = CODDetailCrawler().plan_from_html("", task(), ctx, 1, 1);
    // The stored plan is sent through to_dict and from_dict first, the same conversion a plan goes
    // through on its way to the file and back.
    EXPECT_EQ(planning.plan, PlanConfig::from_dict(stored.to_dict()));
    EXPECT_TRUE(planning.from_cache);
    EXPECT_EQ(planning.list_schema["item_selector"], "div.stored");
    EXPECT_TRUE(h.planner->calls.empty());
    EXPECT_TRUE(logs.contains("[Crawler] Loaded plan_config from cache"));
    EXPECT_EQ(gleanstack::testing::read_file(file), before);
  }
  // A forced refresh drops it and plans again; planning saves nothing (the run keeps a plan
  // once it has collected records).
  ctx.force_plan_refresh = true;
  {
    const auto planning = CODDetailCrawler().plan_from_html("", task(), ctx, 1, 1);
    EXPECT_EQ(planning.plan, made);
    EXPECT_FALSE(planning.from_cache);
    EXPECT_EQ(h.planner->calls.size(), 1u);
    // The old plan is gone although its replacement came from this very call, so a run that fails
    // after a forced refresh leaves the host without a cached plan.
    EXPECT_FALSE(std::filesystem::exists(file));
  }
  // So are fallback plans: made, not saved.
  ctx.orchestrator = nullptr;
  // The flag is cleared so that this block tests an ordinary cache miss: the file was already
  // removed by the refresh above.
  ctx.force_plan_refresh = false;
  {
    const auto planning = CODDetailCrawler().plan_from_html("", task(), ctx, 1, 7);
    EXPECT_EQ(planning.plan.list.item_limit, 7);
    EXPECT_FALSE(planning.from_cache);
    EXPECT_FALSE(std::filesystem::exists(file));
  }
  // A forced refresh without a cache touches nothing.
  cache->save(kStart, stored);
  // The file is put back and the cache taken out of the context. The refresh flag then has nothing
  // to act on, and the file must stay byte for byte the same.
  ctx.recipe_store = nullptr;
  ctx.force_plan_refresh = true;
  CODDetailCrawler().plan_from_html("", task(), ctx, 1, 9);
  EXPECT_EQ(gleanstack::testing::read_file(file), before);
}

// Plans that cannot run as the crawler runs plans, and what the check says of each.
struct BadPlan {
  const char* label;
  Json document;  // read with PlanConfig::from_dict
  std::string problem;
};

// Shared by three tests, one of which compares the complete list of problems with a single text. A
// new entry must therefore break exactly one rule and leave the rest of the plan valid.
const std::vector<BadPlan>& bad_plans() {
  // Unknown operators are reported only for parts that would run, so the detail entry also sets
  // list_detail and the pagination entry enabled. Wrong kinds are reported even in idle parts, as
  // with the detail parameters that are a list. The messages use Python names and quoting, such as
  // NoneType and dict.
  static const std::vector<BadPlan> plans = {
      {"unknown strategy type",
       {{"strategy_type", "list_then_detail"}},
       "strategy_type 'list_then_detail' is not 'list_only' or 'list_detail'"},
      {"strategy type that is no text",
       {{"strategy_type", nullptr}},
       "strategy_type None is not 'list_only' or 'list_detail'"},
      {"list key that is a list",
       {{"list", {{"as_key", Json::array({"items"})}}}},
       "list.as_key must be text, not list ['items']"},
      {"list operator that is not registered",
       {{"list", {{"operator", "op_list_deep"}}}},
       "list.operator 'op_list_deep' is not a registered operation"},
      {"item limit that is a word",
       {{"list", {{"item_limit", "lots"}}}},
       "list.item_limit must be an integer or null, not str 'lots'"},
      {"item limit that is a fraction",
       {{"list", {{"item_limit", 2.5}}}},
       "list.item_limit must be an integer or null, not float 2.5"},
      {"item selector that is null",
       {{"list", {{"item_selector", nullptr}}}},
       "list.item_selector must be text, not NoneType None"},
      {"fields that are a map",
       {{"list", {{"fields", {{"title", "h2"}}}}}},
       "list.fields must be a list of texts, not dict {'title': 'h2'}"},
      {"a field that is a number",
       {{"list", {{"fields", Json::array({"title", 3})}}}},
       "list.fields must be a list of texts, not list ['title', 3]"},
      {"detail operator that is not registered",
       {{"strategy_type", "list_detail"}, {"detail", {{"operator", "op_open_all"}}}},
       "detail.operator 'op_open_all' is not a registered operation"},
      {"detail parameters that are a list",
       {{"detail", {{"params", Json::array({1})}}}},
       "detail.params must be a map, not list [1]"},
      {"pagination switched on by a text",
       {{"pagination", {{"enabled", "false"}}}},
       "pagination.enabled must be true or false, not str 'false'"},
      {"pagination operator that is not registered",
       {{"pagination", {{"enabled", true}, {"operator", "op_next"}}}},
       "pagination.operator 'op_next' is not a registered operation"},
      {"next selector that is a list",
       {{"pagination", {{"next_selector", Json::array({".next"})}}}},
       "pagination.next_selector must be text or null, not list ['.next']"},
      {"scroll repeat that is a text",
       {{"pagination", {{"scroll_repeat", "3"}}}},
       "pagination.scroll_repeat must be an integer, not str '3'"},
      {"scratch keys that are a list",
       {{"scratch_keys", Json::array({"child_pages"})}},
       "scratch_keys must be a map, not list ['child_pages']"},
      {"scratch key that is a number",
       {{"scratch_keys", {{"child_pages", 7}}}},
       "scratch_keys['child_pages'] must be text, not int 7"},
  };
  return plans;
}

TEST(CODDetailPlanCheck, NamesEveryProblem) {
  Harness h;
  for (const BadPlan& bad : bad_plans()) {
    // from_dict lets values of the wrong kind through unchanged, which leaves it to check_plan to
    // find them.
    EXPECT_EQ(check_plan(PlanConfig::from_dict(bad.document), h.registry.get()),
              std::vector<std::string>{bad.problem})
        << bad.label;
  }
  // Plans the crawler can run pass; operators that are not run are not looked up.
  PlanConfig good;
  good.strategy_type = "list_detail";
  good.list.item_limit = 20;
  good.pagination.enabled = true;
  good.pagination.next_selector = ".next";
  good.scratch_keys = {{"child_pages", "pages"}};
  EXPECT_TRUE(check_plan(good, h.registry.get()).empty());
  // A default plan passes too, so its default list operator must be registered in the harness.
  EXPECT_TRUE(check_plan(PlanConfig{}, h.registry.get()).empty());
  // The default plan visits no detail pages and has pagination off, so unknown operators in those
  // two parts are not a problem.
  PlanConfig idle_parts;
  idle_parts.detail.operator_ = "op_not_used";
  idle_parts.pagination.operator_ = "op_not_used";
  EXPECT_TRUE(check_plan(idle_parts, h.registry.get()).empty());
  // Without a registry only kinds are checked.
  EXPECT_TRUE(
      check_plan(PlanConfig::from_dict({{"list", {{"operator", "op_x"}}}}), nullptr).empty());
  // Every problem of a plan is named, long values cut short.
  const auto problems =
      check_plan(PlanConfig::from_dict({{"strategy_type", std::string(200, 'z')},
                                        {"list", {{"as_key", 1}, {"operator", 2}}}}),
                 h.registry.get());
  // The operator 2 adds just one problem: a value that is not text is reported for its kind and
  // not looked up in the registry as well.
  ASSERT_EQ(problems.size(), 3u);
  // The quoted value is cut to 80 characters before the dots are added: one opening quote plus 79
  // letters. The closing quote is lost in the cut.
  EXPECT_EQ(problems[0],
            "strategy_type '" + std::string(79, 'z') + "... is not 'list_only' or 'list_detail'");
  // Problems follow the order of the checks, not that of the document: operator is named before
  // as_key although as_key was given first.
  EXPECT_EQ(problems[1], "list.operator must be text, not int 2");
  EXPECT_EQ(problems[2], "list.as_key must be text, not int 1");
}

TEST(CODDetailPlanCheck, APlannedPlanThatFailsIsNoPlan) {
  for (const BadPlan& bad : bad_plans()) {
    SCOPED_TRACE(bad.label);
    Harness h;
    h.planner->answer.plan_config = PlanConfig::from_dict(bad.document);
    CrawlerContext ctx = h.context();
    ctx.orchestrator = h.planner;
    LogCapture logs;
    // A bad plan from the planner does not throw. Planning goes on with the same plan as if the
    // planner had given none, here with the limit of 30.
    const auto planning = CODDetailCrawler().plan_from_html("", task(), ctx, 1, 30);
    // The planner fallback plan.
    EXPECT_EQ(planning.plan.to_dict(), (PlanConfig{.list = {.item_limit = 30}}).to_dict());
    EXPECT_TRUE(logs.contains(
        "[Crawler] Planner's plan_config rejected, using the fallback plan: " + bad.problem));
  }
}

TEST(CODDetailPlanCheck, ACachedPlanThatFailsIsRemovedAndPlannedAgain) {
  for (const BadPlan& bad : bad_plans()) {
    SCOPED_TRACE(bad.label);
    TempDir dir;
    auto cache = std::make_shared<PlanConfigCache>(dir.path());
    // Saving does not check the plan, so a bad one can be placed in the cache and is caught when
    // it is loaded.
    cache->save(kStart, PlanConfig::from_dict(bad.document));
    Harness h;
    PlanConfig made;
    made.list.item_selector = "li.made";
    h.planner->answer.plan_config = made;
    CrawlerContext ctx = h.context();
    ctx.orchestrator = h.planner;
    ctx.recipe_store = cache;
    LogCapture logs;
    const auto planning = CODDetailCrawler().plan_from_html("", task(), ctx, 1, 30);
    // The planner's new plan is returned unchanged, without the limit of 30 that a fallback plan
    // would get.
    EXPECT_EQ(planning.plan, made);
    EXPECT_FALSE(planning.from_cache);
    EXPECT_EQ(h.planner->calls.size(), 1u);
    // The bad file is deleted during planning, and the new plan is not written in its place.
    EXPECT_FALSE(std::filesystem::exists(cache->path_for(kStart)));
    EXPECT_TRUE(logs.contains("[Crawler] Cached plan_config rejected and removed from the cache: " +
                              bad.problem));
    // A rejected plan must not be announced as loaded, or the log would name a plan that was never
    // used.
    EXPECT_FALSE(logs.contains("[Crawler] Loaded plan_config from cache"));
  }
}

TEST(CODDetailPlanning, PageSummary) {
  struct Case {
    const char* label;
    Json planning_state;
    Json dom;
    Json url;
    Json title;
  };
  // Used when no planning state is given or it is an empty map: the DOM takes its address from the
  // task and has no title or nodes.
  const Json fallback = {{"url", kStart}, {"title", ""}, {"nodes", Json::array()}};
  const Json empty_url = {{"url", ""}, {"title", "Shop"}, {"nodes", Json::array()}};
  // The DOM is passed on as given, and only the summary's own fields are filled in. An empty
  // address stays empty in the DOM but becomes the start address in the summary; a missing title
  // becomes an empty text there and is not added to the DOM.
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
  // Each "é" takes two bytes in UTF-8, so 10001 of them make 20002 bytes. That separates a limit
  // counted in characters from one counted in bytes.
  for (int i = 0; i < 10001; ++i) long_html += "é";
  CODDetailCrawler().plan_from_html(long_html, task(), ctx, 1, 1);
  // Exactly 10000 characters, the longest sample that is passed on whole.
  CODDetailCrawler().plan_from_html(long_html.substr(0, 20000), task(), ctx, 1, 1);
  // The sample is cut after 10000 characters, which is 20000 bytes here, so only the last "é" is
  // dropped. A limit of 10000 bytes would have kept just half of that.
  EXPECT_EQ(h.planner->calls.at(0).page_summary["sample_html"], long_html.substr(0, 20000));
  EXPECT_EQ(h.planner->calls.at(1).page_summary["sample_html"], long_html.substr(0, 20000));

  // The HTML argument is a JSON value, so a number compiles and has to be refused at run time. A
  // planning state that is a list instead of a map is refused in the same way.
  EXPECT_THROW(CODDetailCrawler().plan_from_html(5, task(), ctx, 1, 1), TypeError);
  EXPECT_THROW(CODDetailCrawler().plan_from_html("", task(), ctx, 1, 1, Json::array({1})),
               TypeError);
}

}  // namespace
}  // namespace gleanstack::crawler
