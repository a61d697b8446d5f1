// The pagination operator: loads the next batch of a list on the live page by URL page
// parameter, next-page click or load-more clicks, scrolling to the bottom before and after.
#pragma once

#include "gleanstack/actions/base.h"
#include "gleanstack/core/json.h"

namespace gleanstack::actions {

// "op_paginate": scrolls to the bottom, waits for the page to settle, runs one strategy
// ("mode", else "strategy", else "auto"), settles and scrolls again, and compares the page
// before and after. Answers the twelve-key report {"success", "strategy", "url_changed",
// "content_changed", "clicks", "scrolled", "nodes_before", "nodes_after", "nodes_delta",
// "nodes_added", "stopped_reason", "diagnostic"}. A strategy that fails reports a stop reason;
// bad parameters and driver failures of the snapshots raise.
Json op_paginate(ExecContext& ctx, const Json& p);

// The module's operation spec.
extern const ActionSpec PAGINATE_SPEC;

}  // namespace gleanstack::actions
