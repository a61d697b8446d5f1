// The builtin browser actions: one step per driver operation of the context's browser.
#pragma once

#include <vector>

#include "gleanstack/actions/base.h"
#include "gleanstack/core/json.h"

namespace gleanstack::actions {

// "navigate": opens "url" (required; http or https only, ValueError otherwise) with "wait"
// ("networkidle"). Answers {"url": the address after navigation}.
Json act_navigate(ExecContext& ctx, const Json& p);
// "click": clicks "selector" or "xpath" (the driver chooses). Answers {"clicked": the selector
// when set, else the xpath}.
Json act_click(ExecContext& ctx, const Json& p);
// "type": types "text" ("") into "selector" (required), emptying it first when "clear" (true).
// Answers {"typed": the number of characters}.
Json act_type(ExecContext& ctx, const Json& p);
// "scroll": scrolls to "to" ("end", "top" or {"x", "y"}) max(1, "repeat") times (1).
// Answers {"scrolled": the requested count}.
Json act_scroll(ExecContext& ctx, const Json& p);
// "extract_html": stores the page markup under "as" ("html"). Answers {"as", "bytes"}.
Json act_extract_html(ExecContext& ctx, const Json& p);
// "eval_js": stores the value of "script" (required) under "as" ("js_result"). Answers {"as"}.
Json act_eval_js(ExecContext& ctx, const Json& p);
// "wait_for_selector": waits up to "timeout_ms" (8000) for "selector" (required).
// Answers {"selector", "ok"}; a time-out is no error.
Json act_wait_for_selector(ExecContext& ctx, const Json& p);

// The seven actions, in the order above. Nothing is caught: bad parameters and driver errors
// reach the caller.
extern const std::vector<ActionSpec> BUILTINS;

}  // namespace gleanstack::actions
