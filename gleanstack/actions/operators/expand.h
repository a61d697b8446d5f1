// The older expansion operators: load-more clicks, stepwise scrolling and their composite.
// All three are hidden from the model's tool list and run by name.
#pragma once

#include <vector>

#include "gleanstack/actions/base.h"
#include "gleanstack/core/json.h"

namespace gleanstack::actions {

// '加载更多' 按钮点击算子: clicks "selector" (required; text or none) up to "max_try" (15) times,
// waiting "wait_after_click" (800) ms in the page after each click, and counts the clicks after
// which the node count grew by at least "growth_threshold" (1); with "stop_on_no_growth" (true)
// the first click without growth ends the run, as does a click that fails.
// Answers {"clicked", "last_nodes"}.
Json op_click_load_more(ExecContext& ctx, const Json& p);

// 智能下拉滚动算子（基于页面高度增长检测）: scrolls one viewport at a time, like a reader, so that
// lazily loaded content comes into view. Takes up to "scroll_repeat" (0: no scrolling) steps
// after an "initial_wait" (1000) ms, sleeping "wait_after_scroll" (1500) ms after each, and stops
// early once the page height (browser::page_height of the snapshot) stayed the same for
// "no_growth_stop" (5) steps in a row. Answers {"scrolled", "stopped_early", "total_nodes"},
// "total_nodes" being the final page height.
Json op_scroll_smart(ExecContext& ctx, const Json& p);

// 页面内容展开算子（兼容老版本；内部组合 op_settle_watch + op_click_load_more + op_scroll_smart）:
// prefer the three finer operators. Waits "pre_wait_ms" (5000), clicks "load_more_selector"
// (none: no clicks) with "max_try" (15), "wait_after_click" (800) and "growth_threshold" (1),
// then scrolls "scroll_repeat" (0: no scrolling) steps with "initial_wait" (2000),
// "wait_after_scroll" (1000) and "no_growth_stop" (5).
// Answers {"clicked", "scrolled", "stopped_early", "total_nodes"}.
Json op_expand(ExecContext& ctx, const Json& p);

// The module's operation specs: "op_click_load_more", "op_scroll_smart", "op_expand".
extern const std::vector<ActionSpec> EXPAND_SPECS;

}  // namespace gleanstack::actions
