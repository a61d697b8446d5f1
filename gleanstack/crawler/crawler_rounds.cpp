// The default strategy's execution rounds and the step parameters they build.
#include <algorithm>
#include <exception>
#include <unordered_set>

#include "gleanstack/core/text.h"
#include "gleanstack/core/values.h"
#include "gleanstack/crawler/crawler.h"
#include "gleanstack/crawler/crawler_internal.h"

namespace gleanstack::crawler {
namespace {

// A copy with every map's keys in sorted order.
Json sorted_keys(const Json& value) {
  // Gives records that differ only in key order the same text in `dedupe_key`: {"b": 1, "a": 2}
  // and {"a": 2, "b": 1} both become the latter. Nested maps are sorted by the recursion.
  if (value.is_object()) {
    std::vector<std::string> keys;
    keys.reserve(value.size());
    for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    Json out = Json::object();
    for (const auto& key : keys) out[key] = sorted_keys(value[key]);
    return out;
  }
  if (value.is_array()) {
    // The order of list entries is kept, so [1, 2] and [2, 1] remain different.
    Json out = Json::array();
    for (const auto& item : value) out.push_back(sorted_keys(item));
    return out;
  }
  return value;
}

// Identifies a record by its first truthy key field, or by its whole content if it has none. The
// field name is part of the key, so the same value under `url` and under `link` gives two
// different keys.
std::string dedupe_key(const Json& entry, const std::vector<std::string>& key_fields) {
  for (const auto& field : key_fields) {
    const Json value = value_or(entry, field, nullptr);
    if (truthy(value)) return field + ":" + text_form(value);
  }
  try {
    return json_text(sorted_keys(entry), /*ensure_ascii=*/false);
  } catch (const std::exception&) {
    // Used when the record cannot be written as JSON, so that one odd record does not end the run.
    return repr_form(entry);
  }
}

// Appends the entries of an executor answer, when it has any.
void append_reports(Json& all_reports, const Json& answer) {
  // Null and empty answers add nothing. An answer that is not a list counts as a single report.
  if (!truthy(answer)) return;
  if (answer.is_array()) {
    for (const auto& entry : answer) all_reports.push_back(entry);
  } else {
    all_reports.push_back(answer);
  }
}

// The executor takes a list of steps, so the single step is wrapped in one. A missing executor is
// reported here, when the first step is due.
Json run_step(const CrawlerContext& ctx, actions::ExecContext& exec_ctx, Json step) {
  Json steps = Json::array();
  steps.push_back(std::move(step));
  return require_field(ctx.executor, "executor").execute(steps, exec_ctx);
}

Json make_step(const Json& name, Json params) {
  Json step = Json::object();
  step["name"] = name;
  step["params"] = std::move(params);
  return step;
}

// The list step of one round: later rounds append to the items of the earlier ones.
Json list_step(const llm::ListConfig& list, const std::string& list_key, const Json& item_limit,
               bool append) {
  Json params = Json::object();
  params["item_selector"] = list.item_selector;
  params["fields"] = list.fields;
  params["item_limit"] = item_limit;
  // `as` names the scratchpad key that receives the items; the round loops read the same key after
  // the step.
  params["as"] = list_key;
  params["append"] = append;
  params["verify_only"] = false;
  return make_step(list.operator_, std::move(params));
}

// Copies the entries of `extra` over `params`; `extra` must be a map.
void merge_params(Json& params, const Json& extra, const char* what) {
  if (!extra.is_object()) {
    throw TypeError(std::string("'") + type_name(extra) + "' object is not a mapping (" + what +
                    " params)");
  }
  // Entries already in `params` are replaced, so callers choose by order which side wins: what is
  // merged last prevails.
  for (auto it = extra.begin(); it != extra.end(); ++it) params[it.key()] = it.value();
}

}  // namespace

std::string scratch_key(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  throw TypeError("scratchpad keys must be str, not " + type_name(value));
}

std::size_t length_of(const Json& value) {
  if (value.is_array() || value.is_object()) return value.size();
  if (value.is_string()) return char_count(value.get_ref<const std::string&>());
  throw TypeError("object of type '" + type_name(value) + "' has no len()");
}

// Keeps the first of several equal records and the order of the rest: A, B, A becomes A, B.
// Entries that are not maps are kept even when repeated, and a falsy input such as null is
// returned unchanged.
Json dedupe_items(const Json& items, const std::vector<std::string>& key_fields) {
  if (!truthy(items)) return items;
  require_list(items, "items");
  Json result = Json::array();
  std::unordered_set<std::string> seen;
  for (const auto& entry : items) {
    if (!entry.is_object()) {
      result.push_back(entry);
      continue;
    }
    // `insert` reports true only for a key not seen before.
    if (seen.insert(dedupe_key(entry, key_fields)).second) result.push_back(entry);
  }
  return result;
}

// Combines the free-form `params` with the named pagination fields. An entry in `params` beats the
// field of the same name.
Json build_paginate_step_params(const llm::PlanConfig& plan_config) {
  const llm::PaginationConfig& pag = plan_config.pagination;
  Json mode = truthy(pag.mode) ? pag.mode : truthy(pag.strategy) ? pag.strategy : Json("auto");
  Json work = Json::object();
  // Must come before the defaults: `set_default` fills only names that are still absent.
  if (truthy(pag.params)) merge_params(work, pag.params, "pagination");
  auto set_default = [&work](const char* key, const Json& value) {
    if (!work.contains(key)) work[key] = value;
  };
  if (truthy(pag.next_selector)) {
    // One selector serves both names, each only where `params` has not set it.
    set_default("next_selector", pag.next_selector);
    set_default("click_next_selector", pag.next_selector);
  }
  const Json& load_more =
      truthy(pag.load_more_selector) ? pag.load_more_selector : pag.click_load_more_selector;
  if (truthy(load_more)) {
    set_default("load_more_selector", load_more);
    set_default("click_load_more_selector", load_more);
  }
  // Of the tuning names, the record carries url_param and scroll_repeat; the others come
  // only through params.
  if (!pag.url_param.is_null()) set_default("url_param", pag.url_param);
  // Tests for null and not for truthiness, so a `scroll_repeat` of 0 is passed on.
  if (!pag.scroll_repeat.is_null()) set_default("scroll_repeat", pag.scroll_repeat);

  Json out = Json::object();
  out["mode"] = std::move(mode);
  // Runs after `mode` is set, so a `mode` inside `params` replaces it: strategy "scroll" with
  // params {"mode": "click"} ends as "click".
  for (auto it = work.begin(); it != work.end(); ++it) out[it.key()] = it.value();
  return out;
}

// Each round sends a list step, removes duplicates, tests the stop conditions and only then
// paginates. The items stay in the scratchpad for `execute_plan`; the return value holds just the
// reports.
Json CODDetailCrawler::execute_list_only(const llm::PlanConfig& plan_config,
                                         std::int64_t page_limit, std::int64_t item_limit,
                                         const CrawlerContext& ctx,
                                         actions::ExecContext& exec_ctx) const {
  const auto& log = logging::get_logger();
  Json all_reports = Json::array();
  const llm::ListConfig& list = plan_config.list;
  const std::string list_key = scratch_key(list.as_key);
  // Zero means no item target here, while a page limit of zero on the next line means one page.
  const std::int64_t target_items = item_limit != 0 ? item_limit : 0;
  const std::int64_t max_pages = page_limit != 0 ? page_limit : 1;
  std::int64_t page_count = 0;
  std::size_t prev_count = 0;
  int no_growth_rounds = 0;

  for (;;) {
    // The plan's limit comes first, then the run's, then 100. A plan with null and a run with 0
    // therefore ask for 100.
    const Json step_limit = truthy(list.item_limit) ? list.item_limit
                            : target_items != 0     ? Json(target_items)
                                                    : Json(100);
    append_reports(all_reports,
                   run_step(ctx, exec_ctx, list_step(list, list_key, step_limit, page_count > 0)));

    Json items = exec_ctx.scratch_get(list_key, Json::array());
    if (!truthy(items)) items = Json::array();
    Json deduped = dedupe_items(items);
    if (length_of(deduped) < length_of(items)) {
      // Written back because the next round appends to this list and `execute_plan` reads it at
      // the end; otherwise the duplicates would return.
      exec_ctx.scratchpad()[list_key] = deduped;
      items = std::move(deduped);
    }
    const std::size_t count = length_of(items);
    log.info("[Crawler] list_only round " + std::to_string(page_count + 1) + ": " +
             std::to_string(count) + " items (deduped)");

    // The first round has nothing to compare with. Counts of 10, 10, 10, 10 raise the counter to
    // 1, 2 and 3 in rounds two to four, and the loop stops in the fourth. As duplicates are
    // already gone, a page that only repeats old items counts as no growth.
    if (page_count > 0) no_growth_rounds = count > prev_count ? 0 : no_growth_rounds + 1;
    prev_count = count;

    if (no_growth_rounds >= 3) {
      log.info("[Crawler] Early stop: no growth detected (list_only)");
      break;
    }
    // The test for a positive target comes first, so the cast to an unsigned type cannot meet a
    // negative number.
    if (target_items > 0 && count >= static_cast<std::size_t>(target_items)) {
      log.info("[Crawler] Item limit reached (list_only)");
      break;
    }
    // Tested before paginating, so no page is turned without being read. A limit of 3 stops at
    // `page_count` 2, after three list steps and two pagination steps.
    if (page_count >= max_pages - 1) {
      log.info("[Crawler] Page limit reached (list_only)");
      break;
    }
    if (!truthy(plan_config.pagination.enabled)) {
      log.info("[Crawler] Pagination disabled, stopping (list_only)");
      break;
    }

    const Json& operator_name = truthy(plan_config.pagination.operator_)
                                    ? plan_config.pagination.operator_
                                    : Json("op_paginate");
    append_reports(
        all_reports,
        run_step(ctx, exec_ctx, make_step(operator_name, build_paginate_step_params(plan_config))));
    // Counts completed pagination steps. From 1 on, the list step appends instead of starting a
    // new list.
    ++page_count;
  }
  return all_reports;
}

// Collects the list over one or more pages, then sends a single detail step that works from it.
// The round counts are taken as stored, without the duplicate removal of `execute_list_only`.
Json CODDetailCrawler::execute_list_detail(const llm::PlanConfig& plan_config,
                                           std::int64_t page_limit, std::int64_t item_limit,
                                           const CrawlerContext& ctx,
                                           actions::ExecContext& exec_ctx) const {
  Json all_reports = Json::array();
  const llm::ListConfig& list = plan_config.list;
  const llm::PaginationConfig& pag = plan_config.pagination;
  const llm::DetailConfig& detail = plan_config.detail;
  const std::string list_key = scratch_key(list.as_key);
  const std::int64_t target_items = item_limit != 0 ? item_limit : 0;
  const std::int64_t max_pages = page_limit != 0 ? page_limit : 1;
  std::int64_t page_count = 0;
  std::size_t prev_count = 0;
  int no_growth_rounds = 0;

  while (page_count < max_pages) {
    // Without an item target, a list step asks for up to 200 items, and the detail step below is
    // limited to 100.
    const Json step_limit = target_items != 0 ? target_items : 200;
    append_reports(all_reports,
                   run_step(ctx, exec_ctx, list_step(list, list_key, step_limit, page_count > 0)));

    const std::size_t count = length_of(exec_ctx.scratch_get(list_key, Json::array()));
    logging::get_logger().info("[Crawler] list_detail list round " + std::to_string(page_count + 1) +
                          ": " + std::to_string(count) + " items");

    if (page_count > 0) no_growth_rounds = count > prev_count ? 0 : no_growth_rounds + 1;
    prev_count = count;

    // The same four stop conditions as in `execute_list_only`, again tested before the pagination
    // step.
    if (no_growth_rounds >= 3 ||
        (target_items > 0 && count >= static_cast<std::size_t>(target_items)) ||
        page_count >= max_pages - 1 || !truthy(pag.enabled)) {
      break;
    }

    Json pag_params = Json::object();
    pag_params["mode"] = truthy(pag.mode)       ? pag.mode
                         : truthy(pag.strategy) ? pag.strategy
                                                : Json("auto");
    pag_params["next_selector"] = pag.next_selector;
    // Merged last, so `params` can replace `mode` and `next_selector`. It must be a map here, even
    // if an empty one.
    merge_params(pag_params, pag.params, "pagination");
    append_reports(all_reports, run_step(ctx, exec_ctx, make_step(pag.operator_, pag_params)));
    ++page_count;
  }

  // The lookup of `child_pages` below needs a map.
  if (!plan_config.scratch_keys.is_object()) {
    throw AttributeError("'" + type_name(plan_config.scratch_keys) +
                         "' object has no attribute 'get'");
  }
  Json detail_params = Json::object();
  // By default the detail step reads the list that the rounds above have just filled.
  detail_params["from"] = truthy(detail.from_key) ? detail.from_key : Json(list_key);
  detail_params["limit"] = target_items != 0 ? target_items : 100;
  detail_params["need_html"] = true;
  detail_params["as"] = value_or(plan_config.scratch_keys, "child_pages", "child_pages");
  // Merged after the defaults, so the plan has the last word: with no item target, {"limit": 5} in
  // the detail params turns the 100 into 5.
  merge_params(detail_params, detail.params, "detail");
  append_reports(all_reports, run_step(ctx, exec_ctx, make_step(detail.operator_, detail_params)));
  return all_reports;
}

}  // namespace gleanstack::crawler
