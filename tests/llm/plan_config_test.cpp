/*
 * Pins how plan settings travel between JSON and the config structs. Each test builds a plan or a
 * pagination section through from_dict or by hand, then checks its fields or what to_dict writes
 * back. Reading fills gaps with defaults, folds alternative spellings into one place and keeps odd
 * values as they came, so a round trip is not always an identity. Wrongly shaped input throws, and
 * a log capture tells which failures are also logged.
 */
#include "gleanstack/llm/plan_config.h"

#include <gtest/gtest.h>

#include "gleanstack/core/errors.h"
#include "tests/support/log_capture.h"

namespace gleanstack::llm {
namespace {

// Keeps the iteration order of the map, so a caller can check the order of members and not just
// their presence.
std::vector<std::string> keys_of(const Json& map) {
  std::vector<std::string> keys;
  for (auto it = map.begin(); it != map.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(PlanConfig, EmptyMapGivesDefaultsInKeyOrder) {
  const PlanConfig plan = PlanConfig::from_dict(Json::object());
  EXPECT_EQ(plan, PlanConfig{});
  const Json doc = plan.to_dict();
  EXPECT_EQ(keys_of(doc), (std::vector<std::string>{"strategy_type", "list", "detail", "pagination",
                                                    "scratch_keys", "notes"}));
  EXPECT_EQ(keys_of(doc["list"]), (std::vector<std::string>{"operator", "as_key", "item_selector",
                                                            "fields", "item_limit"}));
  EXPECT_EQ(keys_of(doc["detail"]),
            (std::vector<std::string>{"enabled", "mode", "from_key", "operator", "params"}));
  EXPECT_EQ(keys_of(doc["pagination"]),
            (std::vector<std::string>{"enabled", "operator", "strategy", "next_selector",
                                      "load_more_selector", "click_next_selector",
                                      "click_load_more_selector", "url_param", "scroll_repeat",
                                      "params"}));
  // Unset selectors of the pagination section are null, while item_selector and from_key default
  // to an empty text; a reader of the document has to accept both forms.
  EXPECT_EQ(doc, Json::parse(R"({
    "strategy_type": "list_only",
    "list": {"operator": "op_list_shallow", "as_key": "list_items", "item_selector": "",
             "fields": [], "item_limit": null},
    "detail": {"enabled": false, "mode": "visit_each", "from_key": "",
               "operator": "op_visit_each", "params": {}},
    "pagination": {"enabled": false, "operator": "op_paginate", "strategy": "auto",
                   "next_selector": null, "load_more_selector": null,
                   "click_next_selector": null, "click_load_more_selector": null,
                   "url_param": null, "scroll_repeat": 0, "params": {}},
    "scratch_keys": {}, "notes": ""})"));
}

TEST(PlanConfig, PaginationStrategyFallsBackToMode) {
  struct Case {
    const char* input;
    const char* strategy;
  };
  // The first value that is not empty, null or zero wins: strategy, then mode, then "auto". With
  // strategy 0 and mode "click_load_more", the 0 counts as unset and the mode is taken.
  const Case cases[] = {
      {R"({"mode": "click_next"})", "click_next"},
      {R"({"strategy": "", "mode": null})", "auto"},
      {R"({"strategy": "url_param", "mode": "click_next"})", "url_param"},
      {R"({"strategy": 0, "mode": "click_load_more"})", "click_load_more"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const PaginationConfig pag = PaginationConfig::from_dict(Json::parse(c.input));
    EXPECT_EQ(pag.strategy, c.strategy);
    // The mode is used up on reading, which leaves strategy as the one place that holds the
    // choice.
    EXPECT_TRUE(pag.mode.is_null());
    EXPECT_FALSE(pag.to_dict().contains("mode"));
  }
}

TEST(PlanConfig, FlatPaginationKeysJoinParams) {
  PaginationConfig pag =
      PaginationConfig::from_dict(Json::parse(R"({"max_try": 5, "settle_watch_timeout": null,
                      "click_next_selector": ".next", "unknown": 1})"));
  EXPECT_EQ(pag.params, Json::parse(R"({"click_next_selector": ".next", "max_try": 5,
                                         "settle_watch_timeout": null})"));
  // This selector lands twice: in its own field and, as a flat key, in params. The null time-out
  // above is kept as well, while "unknown" is dropped.
  EXPECT_EQ(pag.click_next_selector, ".next");

  // An entry inside params beats the flat key of the same name, so 2 wins over 5.
  pag = PaginationConfig::from_dict(Json::parse(R"({"max_try": 5, "params": {"max_try": 2}})"));
  EXPECT_EQ(pag.params, Json::parse(R"({"max_try": 2})"));

  // A list of pairs is read as a map; another kind of value is an error.
  pag = PaginationConfig::from_dict(Json::parse(R"({"params": [["a", 1], ["b", 2]]})"));
  EXPECT_EQ(pag.params, Json::parse(R"({"a": 1, "b": 2})"));
  EXPECT_THROW(PaginationConfig::from_dict(Json::parse(R"({"params": 7})")), TypeError);
  // The outer list is acceptable here, but an item of three values is no pair, hence a different
  // error type than for 7.
  EXPECT_THROW(PaginationConfig::from_dict(Json::parse(R"({"params": [[1, 2, 3]]})")), ValueError);
}

TEST(PlanConfig, RoundTripAddsOnlyTheKnownDifferences) {
  PlanConfig plan;
  plan.strategy_type = "list_detail";
  plan.list.item_selector = "li.card";
  plan.list.fields = Json::array({"title", "链接"});
  plan.pagination.strategy = "";
  plan.pagination.mode = "click_next";
  plan.pagination.params = {{"wait_after_scroll", 800}};
  plan.notes = "验证过";

  const PlanConfig back = PlanConfig::from_dict(plan.to_dict());
  PlanConfig expected = plan;
  expected.pagination.strategy = "auto";
  expected.pagination.mode = nullptr;
  // to_dict writes these three pagination fields even when unset, and from_dict then collects them
  // as flat keys, so they join the 800 in params. The mode is not written, so the empty strategy
  // turns into "auto".
  expected.pagination.params = Json::parse(R"({"wait_after_scroll": 800,
      "click_next_selector": null, "click_load_more_selector": null, "scroll_repeat": 0})");
  EXPECT_EQ(back, expected);
  EXPECT_NE(back, plan);
}

TEST(PlanConfig, ValuesAreStoredUnchanged) {
  const PlanConfig plan = PlanConfig::from_dict(Json::parse(R"({
      "strategy_type": "grid", "list": {"operator": null, "item_limit": "12", "extra": 1},
      "detail": {"enabled": "no"}, "x": 2})"));
  // A default replaces a missing key, not a null that is present.
  EXPECT_TRUE(plan.list.operator_.is_null());
  EXPECT_EQ(plan.list.item_limit, "12");
  EXPECT_EQ(plan.detail.enabled, "no");
  EXPECT_EQ(plan.strategy_type, "grid");
  const Json doc = plan.to_dict();
  EXPECT_FALSE(doc.contains("x"));
  EXPECT_FALSE(doc["list"].contains("extra"));
  EXPECT_EQ(doc["strategy_type"], "grid");
}

TEST(PlanConfig, FailuresAreLoggedOnlyInsideTheDocument) {
  testing::LogCapture logs;
  EXPECT_THROW(PlanConfig::from_dict(Json::array()), TypeError);
  EXPECT_TRUE(logs.texts().empty());

  for (const char* doc : {R"({"pagination": "text"})", R"({"list": null})", R"({"detail": []})"}) {
    SCOPED_TRACE(doc);
    // Clearing here makes the count of one below belong to this document alone.
    logs.clear();
    EXPECT_THROW(PlanConfig::from_dict(Json::parse(doc)), TypeError);
    const auto errors = logs.texts("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("[PlanConfig] Failed to deserialize: ", 0), 0u) << errors[0];
  }
}

TEST(PlanConfig, FreshDefaultsAndMapEquality) {
  // Two plans must not share their default containers: a change to one would otherwise show up in
  // the other.
  PlanConfig a;
  PlanConfig b;
  a.list.fields.push_back("title");
  a.scratch_keys["list_items"] = "cards";
  EXPECT_TRUE(b.list.fields.empty());
  EXPECT_TRUE(b.scratch_keys.empty());

  // Maps are equal whatever the order of their members.
  a = PlanConfig{};
  b = PlanConfig{};
  a.detail.params = Json::parse(R"({"x": 1, "y": 2})");
  b.detail.params = Json::parse(R"({"y": 2, "x": 1})");
  EXPECT_EQ(a, b);
  // Numbers compare by value across integer and float, whereas the order of a list counts.
  EXPECT_TRUE(json_equal(Json(1), Json(1.0)));
  EXPECT_FALSE(json_equal(Json::parse("[1, 2]"), Json::parse("[2, 1]")));
}

}  // namespace
}  // namespace gleanstack::llm
