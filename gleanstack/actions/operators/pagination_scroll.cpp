// Scrolling to the real bottom of the page, one viewport at a time.
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "gleanstack/actions/operators/pagination_steps.h"
#include "gleanstack/browser/page_height.h"
#include "gleanstack/core/errors.h"
#include "gleanstack/core/interrupt.h"
#include "gleanstack/core/values.h"
#include "gleanstack/logging/manager.h"
#include "gleanstack/utils/script_library.h"

namespace gleanstack::actions::pagination {
namespace {

// The page's own height now; none when it cannot be read (no page, or one on its way).
std::optional<std::int64_t> page_height_now(const ExecContext& ctx) {
  try {
    if (!ctx.browser) return std::nullopt;
    const Json height = ctx.browser->eval_js(std::string(browser::kPageHeightScript));
    if (height.is_number() || height.is_boolean()) return to_int(height);
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace

Json hard_scroll_to_bottom(const ExecContext& ctx, const HardScrollOptions& options) {
  const std::int64_t repeat = std::max<std::int64_t>(options.repeat, 1);
  const std::int64_t wait_ms = std::max<std::int64_t>(options.wait_ms, 0);
  const auto& log = logging::get_logger();
  log.info("[_hard_scroll_to_bottom] start(bottom-detect): max_repeat=" + std::to_string(repeat) +
           ", wait_ms=" + std::to_string(wait_ms));

  // The bottom ends the loop once the page has not grown for `stop_no_growth` steps in a row:
  // a feed that loads more at its bottom keeps the loop going while it grows.
  const std::int64_t stop_no_growth = std::max<std::int64_t>(options.stop_no_growth, 1);
  std::optional<std::int64_t> last_height = page_height_now(ctx);
  std::int64_t no_growth = 0;
  std::int64_t scrolled = 0;
  std::int64_t final_height = 0;
  for (std::int64_t i = 0; i < repeat; ++i) {
    bool is_bottom = false;
    try {
      if (!ctx.browser) throw RuntimeError("ExecContext has no browser");
      const Json raw = ctx.browser->eval_js(utils::load_js("paginate_bottom_step"));
      Json answer = Json::object();
      const Json text = truthy(raw) ? raw : Json("{}");
      if (text.is_string()) {
        if (auto decoded = try_parse_json(text.get_ref<const std::string&>())) answer = *decoded;
      }
      if (!answer.is_object()) throw TypeError("the bottom-detect answer is not a map");
      const Json height = value_or(answer, "scrollHeight", nullptr);
      final_height = truthy(height) ? to_int(height) : 0;
      is_bottom = truthy(value_or(answer, "isBottom", false));
    } catch (const std::exception&) {
      is_bottom = false;
    }
    ++scrolled;
    if (wait_ms > 0) sleep_for(std::chrono::milliseconds(wait_ms));
    try {
      if (ctx.browser) ctx.browser->eval_js(utils::load_js("scroll_nudge"));
    } catch (const std::exception&) {
    }
    // A height that could not be read is no growth; the next one read is compared with the
    // last one known.
    const std::optional<std::int64_t> height = page_height_now(ctx);
    const bool grew = height && last_height && *height != *last_height;
    no_growth = grew ? 0 : no_growth + 1;
    if (height) last_height = height;
    if (is_bottom && no_growth >= stop_no_growth) {
      log.info("[_hard_scroll_to_bottom] reached bottom after " + std::to_string(scrolled) +
               " scrolls, final_height=" + std::to_string(final_height));
      break;
    }
  }
  log.info("[_hard_scroll_to_bottom] finished: scrolled=" + std::to_string(scrolled) +
           ", final_height=" + std::to_string(final_height));
  return Json{{"scrolled", scrolled}, {"final_height", final_height}};
}

}  // namespace gleanstack::actions::pagination
