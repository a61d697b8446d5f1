// Stepwise scrolling: one viewport at a time until the page stops growing.
#include <string>

#include "gleanstack/browser/page_height.h"
#include "gleanstack/core/values.h"
#include "gleanstack/crawler/strategies/catalog_capture.h"
#include "gleanstack/crawler/strategies/catalog_capture_internal.h"
#include "gleanstack/utils/script_library.h"

namespace gleanstack::crawler {

using catalog::browser_of;

// Each pass scrolls, waits, nudges and then measures, so content loaded during the wait counts
// towards the height. With stop_no_growth 6 and a constant height of 4000, the first pass records
// 4000, the next six count 1 to 6, and the seventh pass ends the loop.
void do_smart_scroll(actions::ExecContext& exec_ctx, std::int64_t repeat, std::int64_t wait_ms,
                     std::int64_t stop_no_growth) {
  const std::string step_script = utils::load_js("scroll_viewport_step");
  const std::string nudge_script = utils::load_js("scroll_nudge");
  std::int64_t last_height = -1;
  std::int64_t no_growth = 0;
  // At least one pass runs, even for a repeat of zero or less.
  const std::int64_t passes = repeat > 1 ? repeat : 1;
  for (std::int64_t pass = 0; pass < passes; ++pass) {
    try {
      // A failing script doesn't end the pass; the height is still measured, and a page that no
      // longer moves runs into the no-growth stop.
      browser_of(exec_ctx).eval_js(step_script);
    } catch (const std::exception&) {
    }
    catalog::sleep_checked_ms(wait_ms);
    try {
      browser_of(exec_ctx).eval_js(nudge_script);
    } catch (const std::exception&) {
    }
    const Json snapshot = catalog::light_snapshot(exec_ctx);
    const std::int64_t height = browser::page_height(exec_ctx.browser.get(), snapshot);
    if (height == last_height) {
      if (++no_growth >= stop_no_growth) break;
    } else {
      // Any change resets the count, a shrinking page included.
      no_growth = 0;
      last_height = height;
    }
  }
}

Json op_scroll_load_venture(actions::ExecContext& ctx, const Json& p) {
  require_map(p, "p");
  // With the defaults the pauses add up to at most 20 times 1500 ms, or 30 seconds.
  const std::int64_t repeat = to_int(value_or(p, "repeat", 20));
  const std::int64_t wait_ms = to_int(value_or(p, "wait_ms", 1500));
  const std::int64_t stop_no_growth = to_int(value_or(p, "stop_no_growth", 6));
  do_smart_scroll(ctx, repeat, wait_ms, stop_no_growth);
  return Json{{"scrolled", true}};
}

}  // namespace gleanstack::crawler
