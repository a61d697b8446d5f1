/*
 * Expands a live page by clicking a load-more control and by scrolling, and measures after each
 * step whether the page grew. The click loop compares node counts taken just before and after a
 * click, while the scroll loop compares the page heights of successive steps. op_expand chains a
 * settle wait, the click loop and the scroll loop in that order, building a parameter map for each
 * and calling the operators directly. Nothing is remembered between calls: each operator works
 * from its parameters and the browser held by the ExecContext.
 */
#include "gleanstack/actions/operators/expand.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "gleanstack/actions/operators/operator_utils.h"
#include "gleanstack/actions/operators/settle_watch.h"
#include "gleanstack/browser/page_height.h"
#include "gleanstack/core/errors.h"
#include "gleanstack/core/interrupt.h"
#include "gleanstack/core/values.h"
#include "gleanstack/logging/manager.h"
#include "gleanstack/utils/script_library.h"

namespace gleanstack::actions {
namespace {

// Turns a missing browser into a RuntimeError, so callers can use the reference without a null
// check. op_click_load_more first gets here through count_nodes, outside its try block, so the
// error is not taken for a failed click.
browser::BrowserAdapter& browser_of(const ExecContext& ctx) {
  if (!ctx.browser) throw RuntimeError("ExecContext has no browser");
  return *ctx.browser;
}

// The number of list-like elements on the page; a falsy answer counts as 0.
std::int64_t count_nodes(const ExecContext& ctx) {
  const Json answer = browser_of(ctx).eval_js(utils::load_js("expand_count_nodes"));
  return truthy(answer) ? to_int(answer) : 0;
}

// The page height after a snapshot without markup and DOM (browser::page_height).
std::int64_t page_height(const ExecContext& ctx) {
  browser::BrowserAdapter& b = browser_of(ctx);
  Json snapshot = b.get_tree_capture({.html = false, .dom = false});
  // A falsy snapshot, such as null, becomes an empty object, so browser::page_height still runs
  // with the browser at hand. A truthy answer that is not an object is an error instead.
  if (!truthy(snapshot)) snapshot = Json::object();
  if (!snapshot.is_object()) {
    throw AttributeError("'" + type_name(snapshot) + "' object has no attribute 'get'");
  }
  return browser::page_height(&b, snapshot);
}

// Spells booleans the way Python prints them, for the log line; the returned maps keep real JSON
// booleans.
std::string flag(bool value) { return value ? "True" : "False"; }

}  // namespace

// Growth is judged per attempt, not against the start. With node counts 20, 30, 30 and the default
// threshold of 1, the first click counts, the second ends the run, and the answer is clicked 1,
// last_nodes 30.
Json op_click_load_more(ExecContext& ctx, const Json& p) {
  require_params(p);
  log_operator_start("op_click_load_more", p);
  const auto& log = logging::get_logger();

  // A missing key is an error, but an explicit null is accepted and reaches click as nullopt. The
  // test must precede the subscript, because p is const and cannot gain the entry.
  if (!p.contains("selector")) throw KeyError("'selector'");
  const Json& selector_value = p["selector"];
  if (!selector_value.is_null() && !selector_value.is_string()) {
    raise_kind_error("selector", "str or None", selector_value);
  }
  // Not clamped: a max_try of 0 or less skips the loop, and the answer is clicked 0 with the
  // starting count.
  const std::int64_t max_try = to_int(value_or(p, "max_try", 15));
  const std::int64_t wait_after_click = to_int(value_or(p, "wait_after_click", 800));
  const std::int64_t growth_threshold = to_int(value_or(p, "growth_threshold", 1));
  const bool stop_on_no_growth = truthy(value_or(p, "stop_on_no_growth", true));
  const std::optional<std::string> selector =
      selector_value.is_string() ? std::optional<std::string>(selector_value.get<std::string>())
                                 : std::nullopt;

  // Counted before the loop so that last_nodes holds a measured value even if no attempt is made
  // or the first click fails.
  std::int64_t last_nodes = count_nodes(ctx);
  std::int64_t clicked = 0;
  const std::string wait_script =
      "new Promise(r=>setTimeout(r," + std::to_string(wait_after_click) + ")).then(()=>true)";
  for (std::int64_t i = 0; i < max_try; ++i) {
    const std::string attempt = std::to_string(i + 1);
    // Counted afresh instead of reusing last_nodes, so nodes that arrived after the previous
    // measurement are not credited to this click.
    const std::int64_t before = count_nodes(ctx);
    try {
      browser_of(ctx).click(selector);
    } catch (const std::exception& e) {
      log.debug("[op_click_load_more] click failed at try " + attempt + ": " + e.what());
      // Ends the run whatever stop_on_no_growth says. last_nodes keeps the count from the last
      // completed attempt.
      break;
    }
    // A click on a link that loads another page counts as made: the wait goes on here when
    // the page it ran in goes away.
    wait_in_page(browser_of(ctx), wait_script, wait_after_click);
    const std::int64_t after = count_nodes(ctx);
    const std::int64_t growth = after - before;
    last_nodes = after;
    // Growth can be negative if the click led to a page with fewer nodes. A threshold of 0 accepts
    // an unchanged count (40 to 40) but still refuses a drop.
    if (growth < growth_threshold) {
      log.debug("[op_click_load_more] try " + attempt + "/" + std::to_string(max_try) +
                ": no growth (before=" + std::to_string(before) +
                ", after=" + std::to_string(after) + ")");
      // With the flag off, a fruitless attempt is not counted in clicked but still uses up one of
      // the max_try passes, so the loop stays bounded.
      if (stop_on_no_growth) break;
      continue;
    }
    ++clicked;
    log.debug("[op_click_load_more] try " + attempt + "/" + std::to_string(max_try) + ": +" +
              std::to_string(growth) + " nodes (total " + std::to_string(after) + ")");
  }

  log.info("[op_click_load_more] selector=" + text_form(selector_value) +
           " clicked=" + std::to_string(clicked) + " last_nodes=" + std::to_string(last_nodes));
  return Json{{"clicked", clicked}, {"last_nodes", last_nodes}};
}

// Each step scrolls, sleeps, nudges and then measures. With no_growth_stop 2 and heights 1000,
// 2000, 2000, 2000, step 3 raises no_growth to 1 and step 4 to 2, so the run ends with scrolled 4
// and stopped_early true.
Json op_scroll_smart(ExecContext& ctx, const Json& p) {
  require_params(p);
  log_operator_start("op_scroll_smart", p);
  const auto& log = logging::get_logger();

  const std::int64_t scroll_repeat =
      std::max<std::int64_t>(to_int(value_or(p, "scroll_repeat", 0)), 0);
  // Negative values were raised to 0 above, so they leave here too, before any wait or use of the
  // browser; total_nodes is then 0 without a measurement.
  if (scroll_repeat == 0) {
    return Json{{"scrolled", 0}, {"stopped_early", false}, {"total_nodes", 0}};
  }
  const std::int64_t wait_after_scroll =
      std::max<std::int64_t>(to_int(value_or(p, "wait_after_scroll", 1500)), 0);
  const std::int64_t no_growth_stop =
      std::max<std::int64_t>(to_int(value_or(p, "no_growth_stop", 5)), 1);
  const std::int64_t initial_wait =
      std::max<std::int64_t>(to_int(value_or(p, "initial_wait", 1000)), 0);

  // This wait and the ones between steps run outside the page, unlike the click loop's, so they do
  // not depend on a script answering.
  if (initial_wait > 0) {
    log.info("[op_scroll_smart] Initial wait " + std::to_string(initial_wait) + "ms before scroll");
    sleep_for(std::chrono::milliseconds(initial_wait));
  }

  // No real height should equal -1, so the first measurement counts as a change, and even a
  // no_growth_stop of 1 cannot end the run before step 2.
  std::int64_t last_height = -1;
  std::int64_t no_growth = 0;
  std::int64_t scrolled = 0;
  bool stopped_early = false;
  log.info("[op_scroll_smart] start: target_scrolls=" + std::to_string(scroll_repeat) +
           ", wait_after_scroll=" + std::to_string(wait_after_scroll) +
           "ms, no_growth_stop=" + std::to_string(no_growth_stop));

  for (std::int64_t i = 0; i < scroll_repeat; ++i) {
    const std::string step = std::to_string(i + 1);
    try {
      browser_of(ctx).eval_js(utils::load_js("scroll_viewport_step"));
    } catch (const std::exception& e) {
      // A failed scroll does not end the run. The height is still measured, so repeated failures
      // on a page of steady height lead to the early stop.
      log.debug("[op_scroll_smart] Scroll " + step + " failed: " + e.what());
    }
    if (wait_after_scroll > 0) sleep_for(std::chrono::milliseconds(wait_after_scroll));
    try {
      browser_of(ctx).eval_js(utils::load_js("scroll_nudge"));
    } catch (const std::exception&) {
    }
    const std::int64_t height = page_height(ctx);
    // The test is for equality, so any change of height resets the counter, a drop from 3000 to
    // 2800 included.
    if (height == last_height) {
      ++no_growth;
      log.debug("[op_scroll_smart] Scroll " + step + ": no growth (height=" +
                std::to_string(height) + ", no_growth_count=" + std::to_string(no_growth) + ")");
      if (no_growth >= no_growth_stop) {
        log.info("[op_scroll_smart] Stopped early after " + step + " scrolls (no growth for " +
                 std::to_string(no_growth) +
                 " consecutive scrolls, height=" + std::to_string(height) + ")");
        stopped_early = true;
        // Set here because the break skips the assignment at the end of the loop body.
        scrolled = i + 1;
        break;
      }
    } else {
      no_growth = 0;
      log.debug("[op_scroll_smart] Scroll " + step + ": growth detected (height: " +
                std::to_string(last_height) + " \u2192 " + std::to_string(height) + ")");
    }
    last_height = height;
    scrolled = i + 1;
  }

  // Measured again rather than taken from last_height, so content that arrived since the last step
  // is included.
  const std::int64_t total_nodes = page_height(ctx);
  log.info("[op_scroll_smart] finished: scrolled=" + std::to_string(scrolled) + ", stopped_early=" +
           flag(stopped_early) + ", final_height=" + std::to_string(total_nodes));
  return Json{
      {"scrolled", scrolled}, {"stopped_early", stopped_early}, {"total_nodes", total_nodes}};
}

Json op_expand(ExecContext& ctx, const Json& p) {
  require_params(p);
  log_operator_start("op_expand", p);

  const std::int64_t pre_wait_ms = to_int(value_or(p, "pre_wait_ms", 5000));
  const Json load_more_selector = value_or(p, "load_more_selector", nullptr);
  const std::int64_t scroll_repeat = to_int(value_or(p, "scroll_repeat", 0));

  // The answer is not used, but an exception from the settle step ends the call before any click.
  op_settle_watch(ctx, Json{{"wait_ms", pre_wait_ms}});

  std::int64_t clicked = 0;
  Json last_nodes = 0;
  // Both null and an empty text skip the click phase, although op_click_load_more itself would
  // accept a null selector.
  if (truthy(load_more_selector)) {
    Json params = Json::object();
    params["selector"] = load_more_selector;
    params["max_try"] = value_or(p, "max_try", 15);
    params["wait_after_click"] = value_or(p, "wait_after_click", 800);
    params["growth_threshold"] = value_or(p, "growth_threshold", 1);
    params["stop_on_no_growth"] = true;
    const Json result = op_click_load_more(ctx, params);
    clicked = result["clicked"].get<std::int64_t>();
    last_nodes = result["last_nodes"];
  }

  // Starts as the node count of the click phase and is replaced by a page height if scrolling
  // runs, so the unit of total_nodes depends on which phase ran last.
  Json scrolled = 0;
  Json stopped_early = false;
  Json total_nodes = last_nodes;
  if (scroll_repeat > 0) {
    Json params = Json::object();
    params["scroll_repeat"] = scroll_repeat;
    // These two fallbacks differ from the ones op_scroll_smart applies by itself (1000 and 1500),
    // so they have to be passed explicitly.
    params["initial_wait"] = value_or(p, "initial_wait", 2000);
    params["wait_after_scroll"] = value_or(p, "wait_after_scroll", 1000);
    params["no_growth_stop"] = value_or(p, "no_growth_stop", 5);
    params["growth_threshold"] = value_or(p, "growth_threshold", 1);
    const Json result = op_scroll_smart(ctx, params);
    scrolled = result["scrolled"];
    stopped_early = result["stopped_early"];
    total_nodes = result["total_nodes"];
  }

  Json out = Json::object();
  out["clicked"] = clicked;
  out["scrolled"] = scrolled;
  out["stopped_early"] = stopped_early;
  out["total_nodes"] = total_nodes;
  return out;
}

// A trailing "?" marks an optional key; "selector", which lacks it, is the one whose absence
// throws.
const std::vector<ActionSpec> EXPAND_SPECS{
    ActionSpec{"op_click_load_more", "[INTERNAL] Low-level load-more click; prefer op_paginate.",
               Json{{"selector", "str"},
                    {"max_try?", "int"},
                    {"wait_after_click?", "int"},
                    {"growth_threshold?", "int"},
                    {"stop_on_no_growth?", "bool"}},
               op_click_load_more, /*expose_to_llm=*/false},
    ActionSpec{"op_scroll_smart",
               "[INTERNAL] Low-level infinite scroll; prefer op_paginate(mode='scroll').",
               Json{{"scroll_repeat?", "int"},
                    {"initial_wait?", "int"},
                    {"wait_after_scroll?", "int"},
                    {"no_growth_stop?", "int"},
                    {"growth_threshold?", "int"},
                    {"human_scroll?", "bool"},
                    {"human_step_min?", "int"},
                    {"human_step_max?", "int"},
                    {"jitter_ms?", "int"}},
               op_scroll_smart, /*expose_to_llm=*/false},
    ActionSpec{"op_expand", "[LEGACY] Composite wait/load-more/scroll; prefer op_paginate.",
               Json{{"pre_wait_ms?", "int"},
                    {"load_more_selector?", "str"},
                    {"scroll_repeat?", "int"},
                    {"max_try?", "int"},
                    {"wait_after_click?", "int"},
                    {"wait_after_scroll?", "int"},
                    {"no_growth_stop?", "int"},
                    {"growth_threshold?", "int"},
                    {"initial_wait?", "int"}},
               op_expand, /*expose_to_llm=*/false},
};

}  // namespace gleanstack::actions
