/*
 * Runs the two plan executors of CODDetailCrawler, plus dedupe_items and
 * build_paginate_step_params, with scripted operators in place of a browser. A run test loads
 * batches into a Harness, calls execute_list_only or execute_list_detail with a small plan, then
 * compares what is left behind: the event list, the parameters the operators recorded, the
 * scratchpad in the ExecContext and the captured log lines. The list operator picks its batch by
 * how many calls it has recorded, so table rows build a new Harness each. The list_only tests
 * expect deduplicated counts, the list_detail tests raw counts and a closing detail step.
 */
#include <gtest/gtest.h>

#include "gleanstack/core/errors.h"
#include "gleanstack/crawler/crawler.h"
#include "tests/crawler/crawl_doubles.h"
#include "tests/support/log_capture.h"

namespace gleanstack::crawler {
namespace {

using doubles::Events;
using doubles::Harness;
using doubles::items;
using gleanstack::testing::LogCapture;
using llm::PlanConfig;

using Steps = std::vector<std::string>;

// n batches of new items, `size` each.
std::vector<Json> growing(int n, int size) {
  std::vector<Json> out;
  // Consecutive half-open ranges keep the batches disjoint, so deduplication removes nothing:
  // growing(3, 2) holds items 0-1, 2-3 and 4-5, and a run over growing(5, 4) ends with 20.
  for (int i = 0; i < n; ++i) out.push_back(items(i * size, (i + 1) * size));
  return out;
}

// Operator names and scratch keys stay unset, so every test that expects op_list_shallow,
// op_paginate or list_items also pins the defaults used for them.
PlanConfig plan_with(bool pagination_enabled, const char* type = "list_only") {
  PlanConfig plan;
  plan.strategy_type = type;
  plan.list.item_selector = "li";
  plan.list.fields = Json::array({"title"});
  plan.pagination.enabled = pagination_enabled;
  return plan;
}

// Keeps run order. Report names lack the "step " prefix that entries in Harness::events carry.
std::vector<std::string> report_names(const Json& reports) {
  std::vector<std::string> names;
  for (const auto& r : reports) names.push_back(r["name"].get<std::string>());
  return names;
}

// Expected events of a run. Pagination stands between two list steps and not after the last one,
// because a run that stops does not turn the page first: repeat_steps(2) gives list, paginate,
// list, and repeat_steps(0, true) gives the detail step alone.
Steps repeat_steps(int lists, bool detail = false) {
  Steps out;
  for (int i = 0; i < lists; ++i) {
    if (i > 0) out.push_back("step op_paginate");
    out.push_back("step op_list_shallow");
  }
  if (detail) out.push_back("step op_visit_each");
  return out;
}

TEST(ListOnlyRounds, StopRules) {
  struct Case {
    const char* label;
    std::int64_t page_limit;
    std::int64_t item_limit;
    bool pagination;
    std::vector<Json> batches;
    int list_steps;
    // Names the rule that ended the run, which settles the order when two apply: no growth is
    // reported before the page limit, and the page limit before disabled pagination.
    const char* last_line;
    // Size after deduplication. It may exceed the item limit, which stops further rounds but trims
    // nothing: 40 items stay under a limit of 30.
    std::size_t final_count;
  };
  const Json same = items(0, 5);
  // Page limits of 0 and -3 still allow one round. On a page that never changes, round 1 grows
  // from 0 to 5 and rounds 2 to 4 add nothing; the third flat round stops the run. In the last row
  // the totals are 2, 2, 2, 3, 3, 3, 3: round 4 clears two flat rounds, so three new ones are
  // complete only at round 7.
  const Case cases[] = {
      {"one page", 1, 100, true, growing(1, 3), 1, "[Crawler] Page limit reached (list_only)", 3},
      {"page limit 0", 0, 100, true, growing(1, 3), 1, "[Crawler] Page limit reached (list_only)",
       3},
      {"negative page limit", -3, 100, true, growing(1, 3), 1,
       "[Crawler] Page limit reached (list_only)", 3},
      {"five growing pages", 5, 100, true, growing(5, 4), 5,
       "[Crawler] Page limit reached (list_only)", 20},
      {"pagination disabled", 5, 100, false, growing(1, 3), 1,
       "[Crawler] Pagination disabled, stopping (list_only)", 3},
      {"page limit before disabled", 1, 100, false, growing(1, 3), 1,
       "[Crawler] Page limit reached (list_only)", 3},
      {"page never changes",
       10,
       100,
       true,
       {same},
       4,
       "[Crawler] Early stop: no growth detected (list_only)",
       5},
      {"no growth wins over page limit",
       4,
       100,
       true,
       {same},
       4,
       "[Crawler] Early stop: no growth detected (list_only)",
       5},
      {"item limit",
       5,
       30,
       true,
       {items(0, 40)},
       1,
       "[Crawler] Item limit reached (list_only)",
       40},
      {"item limit 0 means none", 3, 0, true, growing(3, 50), 3,
       "[Crawler] Page limit reached (list_only)", 150},
      {"growth resets the count",
       9,
       100,
       true,
       {items(0, 2), items(0, 2), items(0, 2), items(2, 3), items(0, 1), items(0, 1), items(0, 1)},
       7,
       "[Crawler] Early stop: no growth detected (list_only)",
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Harness h;
    // Setting batches after the registry was built works because the handlers read them through a
    // pointer to h.operators when they are called.
    h.operators.list_batches = c.batches;
    actions::ExecContext exec_ctx{.fetcher = h.fetcher};
    LogCapture logs;
    const Json reports = CODDetailCrawler().execute_list_only(plan_with(c.pagination), c.page_limit,
                                                              c.item_limit, h.context(), exec_ctx);
    EXPECT_EQ(*h.events, repeat_steps(c.list_steps));
    // One report per executed step, pagination steps included.
    EXPECT_EQ(report_names(reports).size(), h.events->size());
    EXPECT_EQ(logs.texts().back(), c.last_line);
    EXPECT_EQ(exec_ctx.scratchpad()["list_items"].size(), c.final_count);
    // Fatal on mismatch, since with no recorded list step the loop below would check nothing and
    // pass.
    ASSERT_EQ(h.operators.list_params.size(), static_cast<std::size_t>(c.list_steps));
    for (std::size_t i = 0; i < h.operators.list_params.size(); ++i) {
      const Json& p = h.operators.list_params[i];
      // The first round replaces whatever the key held; later rounds append, so the stored total
      // can be compared from round to round.
      EXPECT_EQ(p["append"], i > 0);
      EXPECT_EQ(p["verify_only"], false);
      EXPECT_EQ(p["as"], "list_items");
    }
  }
}

TEST(ListOnlyRounds, StepsAndLogLines) {
  Harness h;
  // The batches overlap on B. The operator's append leaves four entries, and the executor writes
  // the deduplicated three back to the scratchpad, which is why the round lines say 2 and then 3.
  h.operators.list_batches = {Json::array({{{"url", "A"}}, {{"url", "B"}}}),
                              Json::array({{{"url", "B"}}, {{"url", "C"}}})};
  PlanConfig plan = plan_with(true);
  // Selects the second registered pagination operator, so a fixed operator name in the executor
  // would fail the report check.
  plan.pagination.operator_ = "op_paginate_alt";
  plan.pagination.url_param = "page";
  actions::ExecContext exec_ctx{.fetcher = h.fetcher};
  LogCapture logs;
  // Page limit 2 allows one pagination step. Item limit 0 sets no limit for the run, yet the list
  // step is still given 100.
  const Json reports = CODDetailCrawler().execute_list_only(plan, 2, 0, h.context(), exec_ctx);

  EXPECT_EQ(report_names(reports),
            (std::vector<std::string>{"op_list_shallow", "op_paginate_alt", "op_list_shallow"}));
  EXPECT_EQ(exec_ctx.scratchpad()["list_items"],
            Json::parse(R"([{"url": "A"}, {"url": "B"}, {"url": "C"}])"));
  EXPECT_EQ(logs.texts(),
            (std::vector<std::string>{"[Crawler] list_only round 1: 2 items (deduped)",
                                      "[Crawler] list_only round 2: 3 items (deduped)",
                                      "[Crawler] Page limit reached (list_only)"}));
  EXPECT_EQ(h.operators.list_params[0],
            Json::parse(R"({"item_selector": "li", "fields": ["title"], "item_limit": 100,
                            "as": "list_items", "append": false, "verify_only": false})"));
  ASSERT_EQ(h.operators.paginate_params.size(), 1u);
  // The whole object is compared, so unset selectors must be absent here, whereas list_detail
  // sends next_selector as null.
  EXPECT_EQ(h.operators.paginate_params[0],
            Json::parse(R"({"mode": "auto", "url_param": "page", "scroll_repeat": 0})"));
}

TEST(ListOnlyRounds, ListStepItemLimit) {
  struct Case {
    Json plan_limit;
    std::int64_t item_limit;
    int expected;
  };
  // The plan's own limit comes first, then the run's, then 100. A plan limit of 0 counts as unset,
  // as null does: {0, 0} gives 100, while {7, 50} gives 7.
  const Case cases[] = {{nullptr, 50, 50}, {nullptr, 0, 100}, {0, 0, 100}, {7, 50, 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plan_limit.dump() + " " + std::to_string(c.item_limit));
    Harness h;
    PlanConfig plan = plan_with(false);
    plan.list.item_limit = c.plan_limit;
    actions::ExecContext exec_ctx{.fetcher = h.fetcher};
    // No batches are scripted, so the operator stores an empty list; only the parameters it
    // received matter.
    CODDetailCrawler().execute_list_only(plan, 1, c.item_limit, h.context(), exec_ctx);
    EXPECT_EQ(h.operators.list_params.at(0)["item_limit"], c.expected);
  }
}

TEST(ListDetailRounds, StepSequences) {
  struct Case {
    const char* label;
    std::int64_t page_limit;
    std::int64_t item_limit;
    bool pagination;
    std::vector<Json> batches;
    int list_steps;
    // Limit expected in the list steps. Without a run limit it is 200, against 100 in list_only,
    // while the detail step falls back to 100.
    int list_item_limit;
    int detail_limit;
  };
  // Reaching the item limit exactly is enough to stop: 40 items at limit 40 take one round.
  // Repeats count as growth, so the same two items give raw totals of 2, 4 and 6 until page limit
  // 3 ends the run. A negative page limit skips listing altogether, unlike list_only, and its
  // list_item_limit of 0 is never compared because no list step ran.
  const Case cases[] = {
      {"one page", 1, 100, true, growing(1, 2), 1, 100, 100},
      {"three growing pages", 3, 100, true, growing(3, 2), 3, 100, 100},
      {"pagination disabled", 5, 100, false, growing(1, 2), 1, 100, 100},
      {"no item limit", 2, 0, true, growing(2, 2), 2, 200, 100},
      {"item limit reached", 5, 40, true, {items(0, 40)}, 1, 40, 40},
      {"repeats still count as growth", 3, 100, true, {items(0, 2)}, 3, 100, 100},
      {"negative page limit", -1, 100, true, growing(1, 2), 0, 0, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Harness h;
    h.operators.list_batches = c.batches;
    actions::ExecContext exec_ctx{.fetcher = h.fetcher};
    LogCapture logs;
    const Json reports = CODDetailCrawler().execute_list_detail(
        plan_with(c.pagination, "list_detail"), c.page_limit, c.item_limit, h.context(), exec_ctx);
    EXPECT_EQ(*h.events, repeat_steps(c.list_steps, /*detail=*/true));
    std::vector<std::string> expected_reports;
    // Cuts the five characters of "step " so that events and report names can be compared.
    for (const auto& e : repeat_steps(c.list_steps, true)) expected_reports.push_back(e.substr(5));
    EXPECT_EQ(report_names(reports), expected_reports);
    for (const auto& p : h.operators.list_params) EXPECT_EQ(p["item_limit"], c.list_item_limit);
    // The detail step runs once after all list rounds, not once per page.
    ASSERT_EQ(h.operators.detail_params.size(), 1u);
    EXPECT_EQ(h.operators.detail_params[0], Json({{"from", "list_items"},
                                                  {"limit", c.detail_limit},
                                                  {"need_html", true},
                                                  {"as", "child_pages"}}));
    // Only list rounds are logged. Stopping and the detail step add no line, so the negative page
    // limit leaves the log empty.
    EXPECT_EQ(logs.texts().size(), static_cast<std::size_t>(c.list_steps));
  }
}

TEST(ListDetailRounds, CountsWithoutDeduplication) {
  Harness h;
  // The single batch is served again in round 2, giving two addresses stored twice.
  h.operators.list_batches = {items(0, 2)};
  actions::ExecContext exec_ctx{.fetcher = h.fetcher};
  LogCapture logs;
  CODDetailCrawler().execute_list_detail(plan_with(true, "list_detail"), 2, 100, h.context(),
                                         exec_ctx);
  EXPECT_EQ(logs.texts(),
            (std::vector<std::string>{"[Crawler] list_detail list round 1: 2 items",
                                      "[Crawler] list_detail list round 2: 4 items"}));
  EXPECT_EQ(exec_ctx.scratchpad()["list_items"].size(), 4u);
  // The test detail operator makes one page per stored item, so repeated addresses yield repeated
  // pages.
  EXPECT_EQ(exec_ctx.scratchpad()["child_pages"].size(), 4u);
}

TEST(ListDetailRounds, PaginationAndDetailParams) {
  struct Case {
    const char* label;
    std::function<void(PlanConfig&)> edit;
    Json pagination_params;
    Json detail_params;
  };
  const Json default_detail = {
      {"from", "list_items"}, {"limit", 100}, {"need_html", true}, {"as", "child_pages"}};
  // Changes one member of a copy, so a row also checks that the other three keep their defaults.
  auto detail_with = [&](const char* key, Json value) {
    Json d = default_detail;
    d[key] = std::move(value);
    return d;
  };
  const Case cases[] = {
      {"strategy and next selector",
       [](PlanConfig& p) {
         // With no mode set, the strategy becomes the mode, and the plan's extra params are merged
         // in beside the selector.
         p.pagination.strategy = "click_next";
         p.pagination.next_selector = "a.next";
         p.pagination.params = {{"wait_after_click", 500}};
       },
       {{"mode", "click_next"}, {"next_selector", "a.next"}, {"wait_after_click", 500}},
       default_detail},
      {"params mode wins",
       [](PlanConfig& p) {
         // Three sources can name the mode; the one inside params beats the plan's mode, so
         // "url_param" is sent and "scroll" is dropped.
         p.pagination.mode = "scroll";
         p.pagination.params = {{"mode", "url_param"}};
       },
       {{"mode", "url_param"}, {"next_selector", nullptr}},
       default_detail},
      {"url_param stays out",
       [](PlanConfig& p) { p.pagination.url_param = "page"; },
       {{"mode", "auto"}, {"next_selector", nullptr}},
       default_detail},
      {"from key",
       [](PlanConfig& p) { p.detail.from_key = "links"; },
       {{"mode", "auto"}, {"next_selector", nullptr}},
       detail_with("from", "links")},
      {"detail params win",
       [](PlanConfig& p) {
         // Plan params are laid over the computed ones: the limit becomes 5 although the run
         // allows 100 items.
         p.detail.params = {{"limit", 5}};
       },
       {{"mode", "auto"}, {"next_selector", nullptr}},
       detail_with("limit", 5)},
      {"child pages key",
       [](PlanConfig& p) {
         p.scratch_keys = {{"child_pages", "details"}};
       },
       {{"mode", "auto"}, {"next_selector", nullptr}},
       detail_with("as", "details")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Harness h;
    // Two one-item batches stay under the item limit, so page limit 2 gives exactly one pagination
    // step to inspect.
    h.operators.list_batches = growing(2, 1);
    PlanConfig plan = plan_with(true, "list_detail");
    c.edit(plan);
    actions::ExecContext exec_ctx{.fetcher = h.fetcher};
    CODDetailCrawler().execute_list_detail(plan, 2, 100, h.context(), exec_ctx);
    ASSERT_EQ(h.operators.paginate_params.size(), 1u);
    EXPECT_EQ(h.operators.paginate_params[0], c.pagination_params);
    ASSERT_EQ(h.operators.detail_params.size(), 1u);
    EXPECT_EQ(h.operators.detail_params[0], c.detail_params);
  }
}

// A plan part of the wrong JSON type must raise out of the executor and not be skipped, and the
// error type depends on the part.
TEST(ListDetailRounds, MalformedPlanParts) {
  {
    Harness h;
    PlanConfig plan = plan_with(false, "list_detail");
    plan.detail.params = nullptr;
    actions::ExecContext exec_ctx{.fetcher = h.fetcher};
    EXPECT_THROW(CODDetailCrawler().execute_list_detail(plan, 1, 10, h.context(), exec_ctx),
                 TypeError);
  }
  {
    Harness h;
    PlanConfig plan = plan_with(false, "list_detail");
    plan.scratch_keys = Json::array();
    actions::ExecContext exec_ctx{.fetcher = h.fetcher};
    EXPECT_THROW(CODDetailCrawler().execute_list_detail(plan, 1, 10, h.context(), exec_ctx),
                 AttributeError);
  }
  {
    Harness h;
    h.operators.list_batches = growing(2, 1);
    PlanConfig plan = plan_with(true, "list_detail");
    // This block needs pagination enabled and a page limit of 2, as pagination params come into
    // use only when a second page is wanted.
    plan.pagination.params = Json::array({1});
    actions::ExecContext exec_ctx{.fetcher = h.fetcher};
    EXPECT_THROW(CODDetailCrawler().execute_list_detail(plan, 2, 10, h.context(), exec_ctx),
                 TypeError);
  }
}

TEST(DedupeItems, Keys) {
  struct Case {
    const char* label;
    Json items;
    Json expected;
    // Fields tried in order for an item's key. Rows that omit them get these three.
    std::vector<std::string> key_fields = {"url", "link", "href"};
  };
  // The first non-empty key field identifies an item, together with the field's name, so url X and
  // link X stay apart. Values are compared as text, which makes 1 and "1" equal but not 1.5. An
  // item with none of the fields is compared as a whole: with key field sku, the second {"url":
  // "c"} is still dropped.
  const Case cases[] = {
      {"same url, other title", Json::parse(R"([{"url": "X", "t": 1}, {"url": "X", "t": 2}])"),
       Json::parse(R"([{"url": "X", "t": 1}])")},
      {"empty url falls to link",
       Json::parse(R"([{"url": "", "link": "/p/7"}, {"link": "/p/7", "t": 2}])"),
       Json::parse(R"([{"url": "", "link": "/p/7"}])")},
      {"url X and link X differ", Json::parse(R"([{"url": "X"}, {"link": "X"}])"),
       Json::parse(R"([{"url": "X"}, {"link": "X"}])")},
      {"member order does not matter",
       Json::parse(R"([{"a": 1, "b": {"y": 2, "x": 1}}, {"b": {"x": 1, "y": 2}, "a": 1}])"),
       Json::parse(R"([{"a": 1, "b": {"y": 2, "x": 1}}])")},
      {"non-maps are never dropped", Json::parse(R"(["/a", "/a", 3, 3, [1], [1]])"),
       Json::parse(R"(["/a", "/a", 3, 3, [1], [1]])")},
      {"numbers and texts in keys", Json::parse(R"([{"url": 1}, {"url": "1"}, {"url": 1.5}])"),
       Json::parse(R"([{"url": 1}, {"url": 1.5}])")},
      {"own key fields",
       Json::parse(R"([{"sku": 1, "url": "a"}, {"sku": 1, "url": "b"},
                                         {"url": "c"}, {"url": "c"}])"),
       Json::parse(R"([{"sku": 1, "url": "a"}, {"url": "c"}])"),
       {"sku"}},
      {"first survives, order kept",
       Json::parse(R"([{"url": "b"}, {"url": "a"}, {"url": "b"}, {"url": "c"}, {"url": "a"}])"),
       Json::parse(R"([{"url": "b"}, {"url": "a"}, {"url": "c"}])")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(dedupe_items(c.items, c.key_fields), c.expected);
  }
  EXPECT_EQ(dedupe_items(Json::array()), Json::array());
  // Null passes through unchanged, but a single object is refused instead of being treated as a
  // list of one.
  EXPECT_TRUE(dedupe_items(nullptr).is_null());
  EXPECT_THROW(dedupe_items(Json{{"url", "x"}}), TypeError);
}

TEST(BuildPaginateStepParams, Table) {
  struct Case {
    const char* label;
    std::function<void(llm::PaginationConfig&)> edit;
    const char* expected;
  };
  const Case cases[] = {
      {"defaults", [](auto&) {}, R"({"mode": "auto", "scroll_repeat": 0})"},
      {"params tuning",
       [](auto& p) {
         p.params = {{"wait_after_scroll", 800}};
       },
       R"({"mode": "auto", "wait_after_scroll": 800, "scroll_repeat": 0})"},
      {"mode, then strategy",
       [](auto& p) {
         // When both are set, mode wins and strategy is ignored.
         p.mode = "scroll";
         p.strategy = "click_next";
       },
       R"({"mode": "scroll", "scroll_repeat": 0})"},
      {"empty strategy", [](auto& p) { p.strategy = ""; },
       R"({"mode": "auto", "scroll_repeat": 0})"},
      {"params mode first in place",
       [](auto& p) {
         p.params = {{"x", 1}, {"mode", "url_param"}};
       },
       R"({"mode": "url_param", "x": 1, "scroll_repeat": 0})"},
      {"next selector fills both", [](auto& p) { p.next_selector = ".next"; },
       R"({"mode": "auto", "next_selector": ".next", "click_next_selector": ".next",
           "scroll_repeat": 0})"},
      {"params keep their click selector",
       [](auto& p) {
         // A next selector normally fills both selector keys; a click selector already in params
         // keeps its value and only the missing key is added.
         p.next_selector = ".next";
         p.params = {{"click_next_selector", ".mine"}};
       },
       R"({"mode": "auto", "click_next_selector": ".mine", "next_selector": ".next",
           "scroll_repeat": 0})"},
      {"click load more fills both", [](auto& p) { p.click_load_more_selector = ".more"; },
       R"({"mode": "auto", "load_more_selector": ".more", "click_load_more_selector": ".more",
           "scroll_repeat": 0})"},
      {"load more wins",
       [](auto& p) {
         // Both output keys take load_more_selector when it is set; click_load_more_selector is
         // used for both only in its absence.
         p.load_more_selector = ".a";
         p.click_load_more_selector = ".b";
       },
       R"({"mode": "auto", "load_more_selector": ".a", "click_load_more_selector": ".a",
           "scroll_repeat": 0})"},
      {"url param and scroll repeat",
       [](auto& p) {
         p.url_param = "page";
         p.scroll_repeat = 3;
       },
       R"({"mode": "auto", "url_param": "page", "scroll_repeat": 3})"},
      {"null scroll repeat is left out", [](auto& p) { p.scroll_repeat = nullptr; },
       R"({"mode": "auto"})"},
      {"params scroll repeat wins",
       [](auto& p) {
         p.params = {{"scroll_repeat", 0}};
       },
       R"({"mode": "auto", "scroll_repeat": 0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    PlanConfig plan;
    c.edit(plan.pagination);
    const Json params = build_paginate_step_params(plan);
    // Exact equality also catches stray keys, such as selectors that were never set.
    EXPECT_EQ(params, Json::parse(c.expected)) << params.dump();
  }
  // The plan's own params are left alone.
  PlanConfig plan;
  plan.pagination.params = {{"a", 1}};
  // Gives the builder keys to add, so merging into the plan's own object would show up as extra
  // members.
  plan.pagination.next_selector = ".n";
  build_paginate_step_params(plan);
  EXPECT_EQ(plan.pagination.params, Json({{"a", 1}}));
}

}  // namespace
}  // namespace gleanstack::crawler
