// The detail operators: open every listed address, or click every listed item, and keep one
// page snapshot per detail page.
#pragma once

#include <chrono>
#include <vector>

#include "gleanstack/actions/base.h"
#include "gleanstack/core/json.h"

namespace gleanstack::actions {

// "op_visit_each": opens every address of the scratchpad list "from" ("links"), the first
// "limit" (none: all; negative: all but the last |limit|), through the context's page fetcher
// when it has one, else with the browser ("wait", "need_html", "need_dom"), and stores the
// snapshots under "as" ("child_pages"). Addresses other than http(s) are skipped with a
// warning. An address whose page does not open or cannot be captured is logged at error
// level with the browser's error and left out; the others are stored in order. Answers
// {"visited", "as", "failed"} ("failed": the addresses left out so). A browser that no longer
// answers, an entry that is no text and an interrupt end the call and leave "as" as it was.
Json op_visit_each(ExecContext& ctx, const Json& p);

// The fixed waits of op_click_each.
struct ClickEachOptions {
  std::chrono::milliseconds target_timeout{8000};  // wait for "wait_target_selector"
  std::chrono::milliseconds poll_timeout{8000};    // address-change and back polls
  std::chrono::milliseconds poll_interval{200};    // step of both polls
  std::chrono::milliseconds retry_pause{300};      // after every failed attempt
  std::chrono::milliseconds reload_pause{600};     // after reloading the list
};

// "op_click_each": clicks the items matching "item_selector" (required) one after another in
// the page, up to "limit"; an attempt succeeds when "wait_target_selector" shows up or, with
// "wait_url_change" (true), the address changes; then the detail page's snapshot is kept and
// the list is brought back (history, or "back_selector" with "back_strategy" "selector",
// else by reloading the list address). Each item gets 1 + "retries_per_item" (2) attempts.
// With "iframe_selector" the work happens in that frame where the driver can select one.
// Stores the snapshots under "as" ("child_pages") and answers {"visited", "as"}.
Json op_click_each(ExecContext& ctx, const Json& p);
Json op_click_each(ExecContext& ctx, const Json& p, const ClickEachOptions& options);

// The module's operation specs: "op_visit_each", then "op_click_each".
extern const std::vector<ActionSpec> VISIT_SPECS;

}  // namespace gleanstack::actions
