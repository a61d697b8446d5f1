/*
 * Loads the next batch of items on the live page, then judges the effect by comparing the page
 * before and after instead of relying on the strategy's own word. Control runs in a fixed order:
 * scroll and settle, baseline snapshot, one strategy, settle and scroll again, second snapshot.
 * The baseline must come after the first scroll, or items brought in by lazy loading would be
 * credited to the strategy. The strategy's stop reason and the measured change meet in
 * decide_outcome, whose verdict goes into the report. A failed settle wait costs only a warning,
 * while bad parameters raise.
 */
#include "gleanstack/actions/operators/pagination.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>

#include "gleanstack/actions/operators/operator_utils.h"
#include "gleanstack/actions/operators/pagination_steps.h"
#include "gleanstack/actions/operators/settle_watch.h"
#include "gleanstack/core/errors.h"
#include "gleanstack/core/text.h"
#include "gleanstack/core/values.h"
#include "gleanstack/logging/manager.h"

namespace gleanstack::actions {
namespace {

// Serves both the start log and PAGINATE_SPEC. The other log messages spell the name out in their
// own text, so a rename has to reach them too.
constexpr const char* kName = "op_paginate";

// Used for the summary log line alone; the report keeps real booleans.
std::string flag(bool value) { return value ? "True" : "False"; }

// A decimal number from a number or a numeric text; ValueError or TypeError otherwise.
double to_float(const Json& value) {
  // JSON booleans are not numbers to is_number, so without this branch true would end in the
  // TypeError below instead of giving 1.0.
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    const std::string text = strip(value.get_ref<const std::string&>());
    // std::from_chars takes no leading plus, so one is skipped by hand: "+1.5" is parsed from the
    // "1". "+-5" keeps its plus and is therefore rejected instead of being read as -5.
    const std::size_t skip = text.starts_with('+') && !text.starts_with("+-") ? 1 : 0;
    const char* first = text.data() + skip;
    const char* last = text.data() + text.size();
    double number = 0;
    const auto [end, ec] = std::from_chars(first, last, number);
    // The whole trimmed text has to be consumed: "1.5s" stops at the "s", so end differs from last
    // and the ValueError follows. An empty text and a number out of range for a double are refused
    // the same way.
    if (first != last && ec == std::errc() && end == last) return number;
    throw ValueError("could not convert string to float: " + repr_form(value));
  }
  throw TypeError("float() argument must be a string or a real number, not '" + type_name(value) +
                  "'");
}

// The mode: "mode" if set, else "strategy" if set, else "auto"; trimmed and lower-cased.
std::string read_mode(const Json& p) {
  Json mode = value_or(p, "mode", nullptr);
  const char* key = "mode";
  // The key moves along with the value, so that require_text is told which parameter the text
  // really came from.
  if (!truthy(mode)) {
    mode = value_or(p, "strategy", nullptr);
    key = "strategy";
  }
  if (!truthy(mode)) return "auto";
  return unicode_lower(strip(require_text(mode, key)));
}

// One settle wait; any ordinary failure is logged as a warning after `when`.
void settle(ExecContext& ctx, const Json& p, const char* when) {
  // A missing "settle_watch" leaves the wait on; only a value that is present and falsy, an
  // explicit null included, turns it off.
  if (p.contains("settle_watch") && !truthy(p["settle_watch"])) return;
  // The conversions sit inside the try as well, so an unreadable timeout or idle value skips this
  // wait with a warning and the pagination goes on. The timeout is in milliseconds, the idle time
  // in seconds.
  try {
    Json params = Json::object();
    params["timeout"] = to_int(value_or(p, "settle_watch_timeout", 8000));
    params["idle_secs"] = to_float(value_or(p, "settle_watch_idle", 1.0));
    op_settle_watch(ctx, params);
  } catch (const std::exception& e) {
    logging::get_logger().warning(std::string("[op_paginate] op_settle_watch ") + when +
                                  " failed: " + e.what());
  }
}

// Relies on read_mode having trimmed and lower-cased the mode, since the comparisons are exact.
// Each branch yields a map that op_paginate reads by the same keys, whichever strategy ran.
Json run_strategy(ExecContext& ctx, const Json& p, const std::string& mode,
                  const std::string& url_before, std::int64_t nodes_before) {
  if (mode == "url_param") return pagination::do_url_param_paginate(ctx, p, url_before);
  if (mode == "click_next") return pagination::do_click_next(ctx, p);
  if (mode == "click_load_more") return pagination::do_click_load_more(ctx, p, nodes_before);
  if (mode == "auto") {
    // In auto mode a URL setting wins outright: its result is final, and no click is tried
    // afterwards even if it reports a failure.
    if (truthy(value_or(p, "url_param", nullptr)) ||
        truthy(value_or(p, "url_next_template", nullptr))) {
      return pagination::do_url_param_paginate(ctx, p, url_before);
    }
    Json result = pagination::do_click_next(ctx, p);
    // Load-more is tried only if the next-page step attempted nothing, as with "not_found" or
    // "disabled". After "click_failed" attempted is true, so a second mechanism does not act on
    // the same page. Requiring a selector here keeps the next-page result from being replaced by a
    // bare "no_selector".
    if (!truthy(value_or(result, "attempted", nullptr)) &&
        (truthy(value_or(p, "load_more_selector", nullptr)) ||
         truthy(value_or(p, "click_load_more_selector", nullptr)))) {
      result = pagination::do_click_load_more(ctx, p, nodes_before);
    }
    return result;
  }
  // An unknown mode is reported, not raised. The second settle and scroll still run, and
  // "invalid_strategy" stands as the stop reason unless the page changed meanwhile.
  Json result = Json::object();
  result["strategy"] = mode;
  result["attempted"] = false;
  result["clicks"] = 0;
  result["stopped_reason"] = "invalid_strategy";
  result["diagnostic"] = "未知策略: " + mode;
  return result;
}

}  // namespace

namespace pagination {

Outcome decide_outcome(bool url_changed, bool content_changed, const std::string& raw_reason,
                       const std::string& diagnostic) {
  // A measured change outranks any stop reason: load-more clicks that ended with "no_growth" still
  // give success with reason "success" if the page differs from the baseline. The diagnostic is
  // kept, so the strategy's own account stays readable.
  if (url_changed || content_changed) return {true, "success", diagnostic};
  // The strategy says its action went through, yet nothing moved. This is turned into "no_change"
  // so that a click on a dead element does not pass for a loaded page.
  if (raw_reason == "success") {
    if (!diagnostic.empty()) {
      return {false, "no_change", diagnostic + "（操作成功执行，但 URL 未变化且节点数无增长）"};
    }
    return {false, "no_change",
            "操作成功执行，但 URL 未变化且节点数无增长（可能点击了无效或错误的元素）"};
  }
  // Other reasons pass through unchanged, for example "not_found" or "max_rounds"; an empty one
  // becomes "no_change" below.
  if (!raw_reason.empty()) return {false, raw_reason, diagnostic};
  return {false, "no_change", diagnostic};
}

}  // namespace pagination

Json op_paginate(ExecContext& ctx, const Json& p) {
  require_params(p);
  log_operator_start(kName, p);
  const auto& log = logging::get_logger();
  const std::string mode = read_mode(p);

  // Taken only for its address, which stands in if the snapshot after the pre-scroll has none.
  const Json initial = pagination::get_snapshot(ctx);
  const std::string initial_url = text_form(initial["url"]);

  // Lower bounds keep the scroll meaningful: a repeat of 0 becomes 1 and a wait of -5 becomes 0.
  // All three values are converted here, so one that to_int rejects raises before the page is
  // scrolled. The same options drive both scrolls, which keeps the two snapshots comparable.
  const pagination::HardScrollOptions scroll{
      .repeat = std::max<std::int64_t>(to_int(value_or(p, "scroll_repeat", 30)), 1),
      .wait_ms = std::max<std::int64_t>(to_int(value_or(p, "wait_after_scroll", 1200)), 0),
      .stop_no_growth = std::max<std::int64_t>(to_int(value_or(p, "no_growth_stop", 5)), 1)};

  const Json pre_scroll = pagination::hard_scroll_to_bottom(ctx, scroll);
  settle(ctx, p, "after pre-scroll");

  const Json before = pagination::get_snapshot(ctx);
  const std::int64_t nodes_before = before["nodes"].get<std::int64_t>();
  const std::string url_before = truthy(before["url"]) ? text_form(before["url"]) : initial_url;
  log.info("[op_paginate] after pre-scroll: nodes_before=" + std::to_string(nodes_before) +
           ", url_before=" + url_before +
           ", scrolled=" + text_form(value_or(pre_scroll, "scrolled", 0)));

  // The baseline values are handed on because URL paging starts from the address and load-more
  // measures its first round against the node count.
  const Json result = run_strategy(ctx, p, mode, url_before, nodes_before);
  if (!result.is_object())
    throw TypeError("strategy result must be dict, not " + type_name(result));

  // Settling comes before the scroll so that content still arriving after the action can extend
  // the page that is then scrolled.
  settle(ctx, p, "after action");
  const Json post_scroll = pagination::hard_scroll_to_bottom(ctx, scroll);

  const Json after = pagination::get_snapshot(ctx);
  const std::int64_t nodes_after = after["nodes"].get<std::int64_t>();
  // Falling back to url_before means that a snapshot without an address does not count as a URL
  // change.
  const std::string url_after = truthy(after["url"]) ? text_form(after["url"]) : url_before;

  // The signed difference decides whether content changed, while nodes_added never drops below
  // zero. With 120 nodes before and 100 after, the delta is -20, nodes_added is 0 and
  // content_changed is true, as when a next page replaces a longer one.
  const std::int64_t nodes_delta = nodes_after - nodes_before;
  const std::int64_t nodes_added = nodes_delta > 0 ? nodes_delta : 0;
  const bool url_changed = url_after != url_before;
  // Height catches a change that leaves the node count equal.
  const bool height_changed = after["scroll_height"] != before["scroll_height"];
  const bool content_changed = nodes_delta != 0 || height_changed;

  // A missing or null reason becomes an empty text, which decide_outcome takes as no reason given.
  const Json raw_reason_value = value_or(result, "stopped_reason", nullptr);
  const std::string raw_reason = truthy(raw_reason_value) ? text_form(raw_reason_value) : "";
  const Json diagnostic_value = value_or(result, "diagnostic", nullptr);
  const std::string diagnostic = truthy(diagnostic_value) ? text_form(diagnostic_value) : "";
  const pagination::Outcome outcome =
      pagination::decide_outcome(url_changed, content_changed, raw_reason, diagnostic);

  const Json strategy_value = value_or(result, "strategy", nullptr);
  // Prefers the name in the result, so a run in auto mode reports the strategy that acted, such as
  // "click_next". The mode is used only when the result names none, and "auto" when the mode
  // trimmed down to nothing.
  const std::string strategy = truthy(strategy_value) ? text_form(strategy_value)
                               : !mode.empty()        ? mode
                                                      : std::string("auto");
  const std::int64_t clicks = to_int(value_or(result, "clicks", 0));
  // Adds the steps of both scrolls: 30 before the action and 4 after it give 34.
  const std::int64_t scrolled =
      to_int(value_or(pre_scroll, "scrolled", 0)) + to_int(value_or(post_scroll, "scrolled", 0));

  Json report = Json::object();
  report["success"] = outcome.success;
  report["strategy"] = strategy;
  report["url_changed"] = url_changed;
  report["content_changed"] = content_changed;
  report["clicks"] = clicks;
  report["scrolled"] = scrolled;
  report["nodes_before"] = nodes_before;
  report["nodes_after"] = nodes_after;
  report["nodes_delta"] = nodes_delta;
  report["nodes_added"] = nodes_added;
  report["stopped_reason"] = outcome.stopped_reason;
  report["diagnostic"] = outcome.diagnostic;

  // Prints nodes_added, not the delta, so a drop from 120 to 100 shows as "(+0)". It opens with
  // the strategy because both log calls put "strategy=" in front.
  const std::string summary = strategy + " | nodes: " + std::to_string(nodes_before) + "\u2192" +
                              std::to_string(nodes_after) + "(+" + std::to_string(nodes_added) +
                              ") | url_changed=" + flag(url_changed) +
                              " content_changed=" + flag(content_changed) +
                              " | reason=" + outcome.stopped_reason + " diag=" + outcome.diagnostic;
  // A page that did not advance is a normal answer here: it gives a warning and a report with
  // success false, not an exception.
  if (outcome.success) {
    log.info("[op_paginate] \u2713 Success | strategy=" + summary);
  } else {
    log.warning("[op_paginate] \u2717 Failed | strategy=" + summary);
  }
  return report;
}

// A const object at namespace scope is local to its file unless declared extern first, so
// including pagination.h is what lets other files link to this one. The description and parameter
// table are plain text that nothing ties to the code above; a change to a parameter has to be
// repeated in them.
const ActionSpec PAGINATE_SPEC{
    kName,
    "CORE \u2013 Load more content based on the current page (加载更多信息算子).\n"
    "\n"
    "High-level semantics:\n"
    "- First scrolls the current page to the bottom aggressively, so that lazy loading brings in "
    "as many items as possible (预滚动到底部).\n"
    "- Then applies ONE mechanism to load the next batch:\n"
    "  * URL parameter pagination (mode='url_param'): changes ?page= / ?p= and the like "
    "(URL 参数翻页);\n"
    "  * a click on a next-page button (mode='click_next'), found by CSS selector or by text "
    "matching (点击“下一页”);\n"
    "  * several clicks on a load-more button (mode='click_load_more') (点击“加载更多”).\n"
    "- Returns node counts before and after, a URL change flag and a success flag saying whether "
    "more content seems to have been loaded.\n"
    "\n"
    "Usage guidance for LLM:\n"
    "- Call it when the items of the current page have been extracted and more items are needed "
    "(next page, more items in a feed).\n"
    "- Do NOT use it as a pure scrolling operation: scrolling is an internal pre-step that always "
    "runs before any click or URL operation.\n"
    "- Choose 'mode' (or 'strategy'):\n"
    "  * 'url_param' when the site clearly uses URL page parameters (e.g. ?page=2);\n"
    "  * 'click_next' for a distinct 'Next' / '下一页' button;\n"
    "  * 'click_load_more' for a 'Load more' / '加载更多' button;\n"
    "  * 'auto' (default) to let the operation decide from url_param and the selectors.\n"
    "\n"
    "Key parameters:\n"
    "- mode / strategy: 'auto' | 'url_param' | 'click_next' | 'click_load_more'.\n"
    "- next_selector / click_next_selector: CSS selector of the next-page button.\n"
    "- load_more_selector / click_load_more_selector: CSS selector of the load-more button.\n"
    "- url_param: page parameter name(s), string or list, e.g. 'page|p' or ['page','p'].\n"
    "- url_next_template: custom URL template with a '{page}' placeholder.\n"
    "- url_increment: page step (default 1).\n"
    "- wait_after_click: ms to wait after a click or URL change (default 2000).\n"
    "- scroll_repeat / wait_after_scroll / no_growth_stop: control the pre-scroll.\n"
    "- settle_watch / settle_watch_timeout / settle_watch_idle: forwarded to op_settle_watch.\n"
    "\n"
    "Return fields:\n"
    "- success: whether the operation believes more content has been loaded (URL changed or node "
    "count increased).\n"
    "- strategy: the strategy actually used.\n"
    "- url_changed: whether window.location changed.\n"
    "- content_changed: whether the node count increased.\n"
    "- clicks: clicks performed (click-based strategies).\n"
    "- scrolled: pre-scroll steps executed to reach the bottom.\n"
    "- nodes_before / nodes_after / nodes_added.\n"
    "- stopped_reason / diagnostic: textual reason and diagnostic message.",
    Json{
        {"mode?", "str  # 'auto' | 'url_param' | 'click_next' | 'click_load_more'（同 strategy）"},
        {"strategy?", "str  # 同 mode，向后兼容"},
        {"next_selector?", "str  # CSS 选择器，指向“下一页”按钮"},
        {"click_next_selector?", "str  # 同 next_selector，优先级略低"},
        {"load_more_selector?", "str  # CSS 选择器，指向“加载更多”按钮"},
        {"click_load_more_selector?", "str  # 同 load_more_selector，优先级略低"},
        {"max_try?", "int  # click_load_more 最大点击次数，默认 15"},
        {"wait_after_click?", "int  # 每次点击/URL 跳转后等待的毫秒数，默认 2000"},
        {"scroll_repeat?", "int  # 预滚动到页面底部的最大次数，默认 30"},
        {"wait_after_scroll?", "int  # 每次预滚动后等待的毫秒数，默认 1200"},
        {"no_growth_stop?", "int  # 预滚动时连续 N 次高度无增长则停止，默认 5"},
        {"initial_wait?", "int  # （预留）首次滚动前等待 ms，可不填"},
        {"growth_threshold?", "int  # click_load_more 时判定“有增长”的最小节点增量，默认 1"},
        {"url_param?", "str | List[str]  # URL page 参数名候选，如 'page|p' 或 ['page','p']"},
        {"url_next_template?", "str  # 自定义 URL 模板，包含 '{page}' 占位符"},
        {"url_increment?", "int  # page 自增步长，默认 1"},
        {"url_step?", "int  # （兼容占位）可视为 url_increment 的别名"},
        {"item_selector?", "str  # （保留字段，目前未使用）"},
        {"detect_change?", "bool  # （保留字段，目前未使用）"},
        {"settle_watch?", "bool  # 是否在操作前后调用 op_settle_watch，默认 True"},
        {"settle_watch_timeout?", "int  # op_settle_watch timeout ms，默认 8000"},
        {"settle_watch_idle?", "float  # op_settle_watch idle 秒，默认 1.0"},
    },
    op_paginate,
};

}  // namespace gleanstack::actions
