// The site list toolkit: shared helpers and the expand plan.
#include "gleanstack/crawler/strategies/catalog_capture.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "gleanstack/core/errors.h"
#include "gleanstack/core/interrupt.h"
#include "gleanstack/core/values.h"
#include "gleanstack/crawler/strategies/catalog_capture_internal.h"

namespace gleanstack::crawler {

namespace catalog {

browser::BrowserAdapter& browser_of(const actions::ExecContext& ctx) {
  if (!ctx.browser) throw RuntimeError("ExecContext has no browser");
  return *ctx.browser;
}

// The const covers the context, not the scratchpad it refers to. A value already stored under the
// key is replaced.
void store(const actions::ExecContext& ctx, const std::string& key, const Json& value) {
  if (!ctx.scratchpad_ref)
    throw AttributeError("'ExecContext' object has no attribute 'scratchpad'");
  ctx.scratchpad()[key] = value;
}

namespace {

// Guards both the pointer and the recorded lengths of the log it points to.
std::mutex pause_log_mutex;
PauseLog* pause_log = nullptr;

}  // namespace

PauseLog::PauseLog() {
  std::lock_guard lock(pause_log_mutex);
  // From here on sleep_checked_ms() records its pauses in this object, until a destructor clears
  // the pointer.
  pause_log = this;
}

PauseLog::~PauseLog() {
  std::lock_guard lock(pause_log_mutex);
  pause_log = nullptr;
}

std::vector<std::int64_t> PauseLog::lengths() const {
  std::lock_guard lock(pause_log_mutex);
  return lengths_;
}

// The length is recorded before the sleep, so an interrupted pause is listed too. The lock is
// released first, which lets another thread call lengths() meanwhile. Zero is allowed and
// recorded.
void sleep_checked_ms(std::int64_t ms) {
  if (ms < 0) throw ValueError("sleep length must be non-negative");
  {
    std::lock_guard lock(pause_log_mutex);
    if (pause_log != nullptr) pause_log->lengths_.push_back(ms);
  }
  sleep_ms(static_cast<double>(ms));
}

// A click script may answer a map or its JSON text, and both come out as a map. An empty or null
// answer counts as a failed click, while text that is not JSON, such as "ok", stays a string and
// raises AttributeError.
Json click_answer(const Json& answer) {
  Json map = answer;
  if (answer.is_string()) {
    if (auto decoded = try_parse_json(answer.get_ref<const std::string&>())) map = *decoded;
  }
  if (!truthy(map)) return Json{{"success", false}};
  if (!map.is_object()) {
    throw AttributeError("'" + type_name(map) + "' object has no attribute 'get'");
  }
  return map;
}

Json light_snapshot(const actions::ExecContext& ctx) {
  Json snapshot = browser_of(ctx).get_tree_capture({.html = false, .dom = false});
  if (!truthy(snapshot)) return Json::object();
  if (!snapshot.is_object()) {
    throw AttributeError("'" + type_name(snapshot) + "' object has no attribute 'get'");
  }
  return snapshot;
}

}  // namespace catalog

Json build_expand_steps(std::int64_t page_limit) {
  // A page_limit of 2 gives 6 for both scroll_repeat and max_try. A limit of 0 gives scroll_repeat
  // 1 but max_try 0, since only the former has a lower bound.
  const std::int64_t t = 3 * page_limit;
  Json params = Json::object();
  params["scroll_repeat"] = std::max<std::int64_t>(t, 1);
  params["max_try"] = t;
  params["load_more_selector"] = nullptr;
  params["wait_after_scroll"] = 5000;
  params["initial_wait"] = 10;
  params["no_growth_stop"] = 10;
  params["growth_threshold"] = 1;
  Json step = Json::object();
  step["name"] = "op_expand";
  step["params"] = std::move(params);
  Json plan = Json::object();
  plan["steps"] = Json::array({std::move(step)});
  return plan;
}

}  // namespace gleanstack::crawler
