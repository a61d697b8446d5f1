/*
 * Converts plan documents between structs of JSON values and plain JSON maps, and compares them.
 * Reading starts at PlanConfig::from_dict, which hands the list, detail and pagination sections to
 * their own from_dict; absent keys get defaults and present values stay as they are, except that
 * pagination strategy and params are normalised. Writing walks the same tree through to_dict.
 * Equality goes through json_equal, so member order has no influence. A failure while the sections
 * are read is logged and then raised again.
 */
#include "gleanstack/llm/plan_config.h"

#include <exception>
#include <string>

#include "gleanstack/core/errors.h"
#include "gleanstack/core/text.h"
#include "gleanstack/core/values.h"
#include "gleanstack/logging/manager.h"

namespace gleanstack::llm {
namespace {

// data[key] when present (null included), else the fallback.
Json read(const Json& data, const char* key, Json fallback) {
  return value_or(data, key, std::move(fallback));
}

// A map built from the pairs of a sequence, as a map constructor reads one.
Json map_from_pairs(const Json& value) {
  // A map comes back as it is, while a list is read as key and value pairs: [["a", 1], "bc"] gives
  // {"a": 1, "b": "c"}. When a key repeats, the later pair overwrites the earlier one.
  if (value.is_object()) return value;
  Json out = Json::object();
  auto add_pair = [&out](std::size_t index, const Json& element) {
    if (element.is_array()) {
      if (element.size() != 2) {
        throw ValueError("dictionary update sequence element #" + std::to_string(index) +
                         " has length " + std::to_string(element.size()) + "; 2 is required");
      }
      if (!element[0].is_string()) {
        throw TypeError("pagination params keys must be str, not " + type_name(element[0]));
      }
      out[element[0].get<std::string>()] = element[1];
      return;
    }
    if (element.is_string()) {
      const std::string& s = element.get_ref<const std::string&>();
      const std::size_t n = char_count(s);
      if (n != 2) {
        throw ValueError("dictionary update sequence element #" + std::to_string(index) +
                         " has length " + std::to_string(n) + "; 2 is required");
      }
      // A character may take several bytes, so the split point comes from decoding the first one:
      // pos ends just past it and the rest is the value.
      std::size_t pos = 0;
      next_code_point(s, pos);
      out[s.substr(0, pos)] = s.substr(pos);
      return;
    }
    throw TypeError("cannot convert dictionary update sequence element #" + std::to_string(index) +
                    " to a sequence");
  };
  if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) add_pair(i, value[i]);
    return out;
  }
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    std::size_t index = 0;
    // Each element passed on here is a single character, which add_pair refuses because it wants
    // two. A non-empty text therefore ends in ValueError at element #0, and an empty one gives an
    // empty map.
    for (std::size_t pos = 0; pos < s.size(); ++index) {
      const std::size_t start = pos;
      next_code_point(s, pos);
      add_pair(index, Json(s.substr(start, pos - start)));
    }
    return out;
  }
  throw TypeError("'" + type_name(value) + "' object is not iterable");
}

}  // namespace

bool json_equal(const Json& a, const Json& b) {
  if (a.is_object() && b.is_object()) {
    // With equal sizes, finding each key of a in b proves that the key sets match, so no second
    // pass from b is needed.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto found = b.find(it.key());
      if (found == b.end() || !json_equal(it.value(), *found)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!json_equal(a[i], b[i])) return false;
    }
    return true;
  }
  // Reached by scalars and by values of different kinds, such as a list against a map. Two lists
  // or two maps have recursed above, which keeps member order out of the result at any depth.
  return a == b;
}

// ---- ListConfig ----

Json ListConfig::to_dict() const {
  Json out = Json::object();
  out["operator"] = operator_;
  out["as_key"] = as_key;
  out["item_selector"] = item_selector;
  out["fields"] = fields;
  out["item_limit"] = item_limit;
  return out;
}

ListConfig ListConfig::from_dict(const Json& data) {
  require_map(data, "data");
  // These fallbacks repeat the member initialisers of the struct; if one side changes alone,
  // ListConfig{} and from_dict of an empty map stop being equal. A key present with null keeps its
  // null.
  return ListConfig{.operator_ = read(data, "operator", "op_list_shallow"),
                    .as_key = read(data, "as_key", "list_items"),
                    .item_selector = read(data, "item_selector", ""),
                    .fields = read(data, "fields", Json::array()),
                    .item_limit = read(data, "item_limit", nullptr)};
}

bool ListConfig::operator==(const ListConfig& o) const {
  return json_equal(operator_, o.operator_) && json_equal(as_key, o.as_key) &&
         json_equal(item_selector, o.item_selector) && json_equal(fields, o.fields) &&
         json_equal(item_limit, o.item_limit);
}

// ---- DetailConfig ----

Json DetailConfig::to_dict() const {
  Json out = Json::object();
  out["enabled"] = enabled;
  out["mode"] = mode;
  out["from_key"] = from_key;
  out["operator"] = operator_;
  out["params"] = params;
  return out;
}

DetailConfig DetailConfig::from_dict(const Json& data) {
  require_map(data, "data");
  return DetailConfig{.enabled = read(data, "enabled", false),
                      .mode = read(data, "mode", "visit_each"),
                      .from_key = read(data, "from_key", ""),
                      .operator_ = read(data, "operator", "op_visit_each"),
                      .params = read(data, "params", Json::object())};
}

bool DetailConfig::operator==(const DetailConfig& o) const {
  return json_equal(enabled, o.enabled) && json_equal(mode, o.mode) &&
         json_equal(from_key, o.from_key) && json_equal(operator_, o.operator_) &&
         json_equal(params, o.params);
}

// ---- PaginationConfig ----

Json PaginationConfig::to_dict() const {
  // mode is left out because from_dict folds a "mode" entry into strategy: {"mode": "click_next"}
  // is written back as "strategy": "click_next".
  Json out = Json::object();
  out["enabled"] = enabled;
  out["operator"] = operator_;
  out["strategy"] = strategy;
  out["next_selector"] = next_selector;
  out["load_more_selector"] = load_more_selector;
  out["click_next_selector"] = click_next_selector;
  out["click_load_more_selector"] = click_load_more_selector;
  out["url_param"] = url_param;
  out["scroll_repeat"] = scroll_repeat;
  out["params"] = params;
  return out;
}

PaginationConfig PaginationConfig::from_dict(const Json& data) {
  require_map(data, "data");
  Json strategy = read(data, "strategy", nullptr);
  // Truthiness decides here, not mere presence: {"strategy": "", "mode": "url_param"} gives
  // "url_param", and with both blank or absent the result is "auto".
  if (!truthy(strategy)) {
    strategy = read(data, "mode", nullptr);
    if (!truthy(strategy)) strategy = "auto";
  }
  const Json raw_params = read(data, "params", nullptr);
  // A falsy value such as null becomes an empty map here; handed to map_from_pairs, null would
  // raise TypeError.
  Json params = truthy(raw_params) ? map_from_pairs(raw_params) : Json::object();
  for (const char* key : kFlatPaginationKeys) {
    // The nested value wins: {"max_try": 5, "params": {"max_try": 3}} keeps 3.
    // click_next_selector, click_load_more_selector and scroll_repeat are also fields, so giving
    // them flat fills the field as well as a free place in params.
    if (data.contains(key) && !params.contains(key)) params[key] = data[key];
  }
  return PaginationConfig{
      .enabled = read(data, "enabled", false),
      .operator_ = read(data, "operator", "op_paginate"),
      .strategy = std::move(strategy),
      .mode = nullptr,
      .next_selector = read(data, "next_selector", nullptr),
      .load_more_selector = read(data, "load_more_selector", nullptr),
      .click_next_selector = read(data, "click_next_selector", nullptr),
      .click_load_more_selector = read(data, "click_load_more_selector", nullptr),
      .url_param = read(data, "url_param", nullptr),
      .scroll_repeat = read(data, "scroll_repeat", 0),
      .params = std::move(params)};
}

bool PaginationConfig::operator==(const PaginationConfig& o) const {
  // mode takes part although to_dict omits it, so two configs that write the same map can still
  // differ.
  return json_equal(enabled, o.enabled) && json_equal(operator_, o.operator_) &&
         json_equal(strategy, o.strategy) && json_equal(mode, o.mode) &&
         json_equal(next_selector, o.next_selector) &&
         json_equal(load_more_selector, o.load_more_selector) &&
         json_equal(click_next_selector, o.click_next_selector) &&
         json_equal(click_load_more_selector, o.click_load_more_selector) &&
         json_equal(url_param, o.url_param) && json_equal(scroll_repeat, o.scroll_repeat) &&
         json_equal(params, o.params);
}

// ---- PlanConfig ----

Json PlanConfig::to_dict() const {
  Json out = Json::object();
  out["strategy_type"] = strategy_type;
  out["list"] = list.to_dict();
  out["detail"] = detail.to_dict();
  out["pagination"] = pagination.to_dict();
  out["scratch_keys"] = scratch_keys;
  out["notes"] = notes;
  return out;
}

PlanConfig PlanConfig::from_dict(const Json& data) {
  require_map(data, "data");
  try {
    // An absent section is read as an empty map and gets its defaults, whereas a section given as
    // null is not a map and raises TypeError.
    ListConfig list = ListConfig::from_dict(read(data, "list", Json::object()));
    DetailConfig detail = DetailConfig::from_dict(read(data, "detail", Json::object()));
    PaginationConfig pagination =
        PaginationConfig::from_dict(read(data, "pagination", Json::object()));
    return PlanConfig{.strategy_type = read(data, "strategy_type", "list_only"),
                      .list = std::move(list),
                      .detail = std::move(detail),
                      .pagination = std::move(pagination),
                      .scratch_keys = read(data, "scratch_keys", Json::object()),
                      .notes = read(data, "notes", "")};
  } catch (const std::exception& e) {
    logging::get_logger().error(std::string("[PlanConfig] Failed to deserialize: ") + e.what());
    // The bare throw keeps the exception's concrete type, so callers can still tell a TypeError
    // from a ValueError.
    throw;
  }
}

bool PlanConfig::operator==(const PlanConfig& o) const {
  return json_equal(strategy_type, o.strategy_type) && list == o.list && detail == o.detail &&
         pagination == o.pagination && json_equal(scratch_keys, o.scratch_keys) &&
         json_equal(notes, o.notes);
}

}  // namespace gleanstack::llm
