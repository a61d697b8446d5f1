// The plan document: one site's crawl recipe (list step, detail step, pagination, scratchpad
// keys, notes), its map form and the lenient reading of maps written by a model.
//
// Fields hold JSON values: nothing is validated or converted, so a value of another kind than
// the field's (a text in "enabled", null in "operator") is stored and written back unchanged.
#pragma once

#include <string>

#include "gleanstack/core/json.h"

namespace gleanstack::llm {

// The list step.
struct ListConfig {
  Json operator_ = "op_list_shallow";  // name of the list-extraction step
  Json as_key = "list_items";          // scratchpad key of the items (the step's "as")
  Json item_selector = "";             // CSS selector of one list item
  Json fields = Json::array();         // field names extracted from each item
  Json item_limit = nullptr;           // most items to collect; null or 0 leaves it to the run

  // {"operator", "as_key", "item_selector", "fields", "item_limit"}.
  Json to_dict() const;
  // TypeError unless `data` is a map; keys it does not name are ignored.
  static ListConfig from_dict(const Json& data);
  bool operator==(const ListConfig& other) const;
};

// The detail step.
struct DetailConfig {
  Json enabled = false;
  Json mode = "visit_each";          // "visit_each" or "click_each"
  Json from_key = "";                // scratchpad key of what is visited; empty: the list's key
  Json operator_ = "op_visit_each";  // name of the detail step
  Json params = Json::object();      // further parameters merged into the detail step

  // {"enabled", "mode", "from_key", "operator", "params"}.
  Json to_dict() const;
  static DetailConfig from_dict(const Json& data);
  bool operator==(const DetailConfig& other) const;
};

// The pagination step.
struct PaginationConfig {
  Json enabled = false;
  Json operator_ = "op_paginate";
  Json strategy = "auto";  // "auto", "url_param", "click_next" or "click_load_more"
  Json mode = nullptr;     // same values as strategy; never read from or written to a map
  Json next_selector = nullptr;
  Json load_more_selector = nullptr;
  Json click_next_selector = nullptr;
  Json click_load_more_selector = nullptr;
  Json url_param = nullptr;
  Json scroll_repeat = 0;
  Json params = Json::object();  // further parameters, the flat pagination keys among them

  // The ten keys "enabled" ... "params", without "mode".
  Json to_dict() const;
  // A blank "strategy" falls back to "mode", then "auto"; the flat pagination keys of the
  // map join "params" unless "params" holds them already.
  static PaginationConfig from_dict(const Json& data);
  bool operator==(const PaginationConfig& other) const;
};

// One site's plan document.
struct PlanConfig {
  Json strategy_type = "list_only";  // "list_only" or "list_detail"
  ListConfig list;
  DetailConfig detail;
  PaginationConfig pagination;
  Json scratch_keys = Json::object();  // logical result name -> scratchpad key
  Json notes = "";

  // {"strategy_type", "list", "detail", "pagination", "scratch_keys", "notes"}.
  Json to_dict() const;
  // TypeError unless `data` is a map (nothing logged). A failure inside is logged as
  // "[PlanConfig] Failed to deserialize: <error>" and raised again.
  static PlanConfig from_dict(const Json& data);
  bool operator==(const PlanConfig& other) const;
};

// Hints given to the planner at construction; no map form.
struct PlannerOptions {
  std::string hint_selector;
  std::string require_substring;
  std::string extra_system_note;
  bool operator==(const PlannerOptions& other) const = default;
};

// The parameter names of the pagination step that a plan may give directly in its
// "pagination" map, in the order they are folded into "params".
inline constexpr const char* kFlatPaginationKeys[] = {
    "click_next_selector", "click_load_more_selector",
    "wait_after_click",    "max_try",
    "growth_threshold",    "scroll_repeat",
    "wait_after_scroll",   "no_growth_stop",
    "url_next_template",   "url_increment",
    "settle_watch",        "settle_watch_timeout",
    "settle_watch_idle"};

// Equality of JSON values as maps compare: object members in any order.
bool json_equal(const Json& a, const Json& b);

}  // namespace gleanstack::llm
