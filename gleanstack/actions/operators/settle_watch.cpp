/*
 * Gives a page time to render and then, on request, samples its element count to judge whether it
 * still changes. The operation reads its parameters, sleeps once, takes a first count and compares
 * each later count with the one before it. The waiting time it answers is the sum of the requested
 * pauses, not a measured duration. Nothing is kept between calls.
 */
#include "gleanstack/actions/operators/settle_watch.h"

#include <cstdint>
#include <cstdlib>
#include <string>

#include "gleanstack/actions/operators/operator_utils.h"
#include "gleanstack/core/errors.h"
#include "gleanstack/core/interrupt.h"
#include "gleanstack/core/values.h"
#include "gleanstack/logging/manager.h"

namespace gleanstack::actions {
namespace {

constexpr const char* kName = "op_settle_watch";
constexpr const char* kCountExpression = "document.querySelectorAll('*').length";

std::string flag(bool value) { return value ? "True" : "False"; }

// The page's element count; a falsy answer counts as 0.
std::int64_t element_count(const ExecContext& ctx) {
  // Raising keeps a missing browser from passing as a page with a steady count of 0.
  if (!ctx.browser) throw RuntimeError("ExecContext has no browser");
  const Json answer = ctx.browser->eval_js(kCountExpression);
  return truthy(answer) ? to_int(answer) : 0;
}

}  // namespace

// With the check on and the other values at their defaults, waited_ms is 5000 + 3 * 4000 = 17000.
Json op_settle_watch(ExecContext& ctx, const Json& p) {
  require_params(p);
  log_operator_start(kName, p);
  const auto& log = logging::get_logger();

  const std::int64_t wait_ms = to_int(value_or(p, "wait_ms", 5000));
  const bool check_dom_stable = truthy(value_or(p, "check_dom_stable", false));
  const std::int64_t stable_rounds = to_int(value_or(p, "stable_rounds", 3));
  const std::int64_t stable_interval_ms = to_int(value_or(p, "stable_interval_ms", 4000));
  const std::int64_t stable_threshold = to_int(value_or(p, "stable_threshold", 5));

  std::int64_t waited = 0;
  if (wait_ms > 0) {
    sleep_for(std::chrono::milliseconds(wait_ms));
    waited += wait_ms;
    log.debug("[op_settle_watch] fixed wait " + std::to_string(wait_ms) + "ms done");
  }

  bool stable = true;
  // With the check off or no rounds, the page is not queried and `stable` stays true, which then
  // means "not checked".
  if (check_dom_stable && stable_rounds > 0) {
    std::int64_t prev_count = element_count(ctx);
    log.debug("[op_settle_watch] start dom stable check, initial nodes=" +
              std::to_string(prev_count));
    for (std::int64_t round = 1; round <= stable_rounds; ++round) {
      // Tested inside the loop, so a negative interval matters only when the check runs, after the
      // fixed wait and the first count. Zero is allowed.
      if (stable_interval_ms < 0) throw ValueError("sleep length must be non-negative");
      sleep_for(std::chrono::milliseconds(stable_interval_ms));
      waited += stable_interval_ms;
      const std::int64_t current_count = element_count(ctx);
      // Absolute, so removed elements count as change just like added ones.
      const std::int64_t delta = std::llabs(current_count - prev_count);
      log.debug("[op_settle_watch] round " + std::to_string(round) + "/" +
                std::to_string(stable_rounds) + ": nodes=" + std::to_string(current_count) +
                " delta=" + std::to_string(delta));
      // A difference equal to the threshold still passes: with 5, going from 100 to 105 is stable
      // and to 106 is not.
      if (delta > stable_threshold) {
        log.debug("[op_settle_watch] DOM not stable (delta=" + std::to_string(delta) + " > " +
                  std::to_string(stable_threshold) + ")");
        // The verdict is never set back, and the remaining rounds still run and add to the waiting
        // time.
        stable = false;
      }
      // The baseline moves each round, so slow drift passes: 100, 104, 108, 112 stays stable with
      // a threshold of 5.
      prev_count = current_count;
    }
  }

  log.info("[op_settle_watch] waited=" + std::to_string(waited) + "ms stable=" + flag(stable) +
           " (check_dom_stable=" + flag(check_dom_stable) + ")");
  return Json{{"waited_ms", waited}, {"stable", stable}};
}

const ActionSpec SETTLE_WATCH_SPEC{
    kName,
    "CORE \u2013 Wait for page rendering and optionally check DOM stability.\n"
    "Use only at the first step or before heavy pagination when list content is not visible.",
    Json{{"wait_ms?", "int"},
         {"check_dom_stable?", "bool"},
         {"stable_rounds?", "int"},
         {"stable_interval_ms?", "int"},
         {"stable_threshold?", "int"}},
    op_settle_watch,
};

}  // namespace gleanstack::actions
