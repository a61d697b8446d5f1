// The pieces of the pagination operator: page-state summary, in-page page counter, bottom
// scroll and the three strategies. Internal to the pagination module (and its tests).
#pragma once

#include <cstdint>
#include <string>

#include "gleanstack/actions/base.h"
#include "gleanstack/core/json.h"

namespace gleanstack::actions::pagination {

// A page-state summary {"raw", "nodes", "url", "scroll_height"} of the snapshot that
// ctx.browser gives without markup and DOM; the height is the snapshot's or the page's own
// (browser::page_height). A failing or missing driver gives the empty summary; a count or
// height that does not convert raises.
Json get_snapshot(const ExecContext& ctx);

// The in-page page counter window.__op_paginate_page when it holds a number of at least 1
// (truncated, not rewritten); otherwise writes and answers max(default_page, 1). Never fails
// because of the browser.
std::int64_t get_or_init_page_index(const ExecContext& ctx, std::int64_t default_page = 1);
// Writes max(page, 1) into the in-page page counter; a failed write is ignored.
void set_page_index(const ExecContext& ctx, std::int64_t page);

// A value as JSON text (non-ASCII kept), cut to `limit` characters plus "..." when longer.
std::string truncate_log_value(const Json& value, std::int64_t limit = 200);

struct HardScrollOptions {
  std::int64_t repeat = 50;    // most steps; below 1 means one step
  std::int64_t wait_ms = 800;  // pause after each step; below 0 means none
  // Steps in a row without growth of the page height (read after each step's pause) that the
  // bottom needs to end the loop; below 1 means one.
  std::int64_t stop_no_growth = 5;
};

// Scrolls one viewport at a time until the page reports its bottom (or the window stops
// moving) at a step after which the page has not grown for `stop_no_growth` steps in a row,
// pausing and nudging after each step; at most `repeat` steps. Answers {"scrolled",
// "final_height"}. Page and driver failures are absorbed: the step still counts.
Json hard_scroll_to_bottom(const ExecContext& ctx, const HardScrollOptions& options = {});

// Navigates to the next page by an address template or by rewriting the page field of the
// query. Answers {"strategy": "url_param", "attempted", "stopped_reason", "diagnostic"}.
Json do_url_param_paginate(const ExecContext& ctx, const Json& p, const std::string& url_before);

// Click reports {"found", "clicked", "disabled", "reason", "text"} of one in-page click: the
// first match of a CSS selector, or the best visible next-page control found by keyword.
Json click_element_by_selector(const ExecContext& ctx, const std::string& selector);
Json click_next_auto(const ExecContext& ctx);

// Clicks the next-page control ("next_selector", "click_next_selector", else keyword search).
// Answers {"strategy": "click_next", "attempted", "clicks", "stopped_reason", "diagnostic"}.
Json do_click_next(const ExecContext& ctx, const Json& p);

// Clicks every enabled load-more control in rounds while the node count grows.
// Answers {"strategy": "click_load_more", "attempted", "clicks", "stopped_reason", "diagnostic"}.
Json do_click_load_more(const ExecContext& ctx, const Json& p, std::int64_t nodes_before);

// The verdict of one pagination call from what changed and what the strategy reported.
struct Outcome {
  bool success = false;
  std::string stopped_reason;
  std::string diagnostic;
  bool operator==(const Outcome&) const = default;
};
Outcome decide_outcome(bool url_changed, bool content_changed, const std::string& raw_reason,
                       const std::string& diagnostic);

// An in-page answer that is a JSON text of an object, decoded; anything else gives {}.
Json decode_answer(const Json& raw);

}  // namespace gleanstack::actions::pagination
