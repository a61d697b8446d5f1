// The render-settling wait: a fixed wait, then optionally a check that the page's element
// count has stopped changing.
#pragma once

#include "gleanstack/actions/base.h"
#include "gleanstack/core/json.h"

namespace gleanstack::actions {

// "op_settle_watch": sleeps "wait_ms" (default 5000) when positive; with "check_dom_stable"
// it then takes "stable_rounds" (3) element counts "stable_interval_ms" (4000) apart and
// reports unstable when two consecutive counts differ by more than "stable_threshold" (5).
// Answers {"waited_ms", "stable"}. Nothing is caught: bad parameters and driver errors raise.
Json op_settle_watch(ExecContext& ctx, const Json& p);

// The module's operation spec.
extern const ActionSpec SETTLE_WATCH_SPEC;

}  // namespace gleanstack::actions
