// Next-page and show-more clicks made inside the page, one script per site.
#include <string>

#include "gleanstack/core/errors.h"
#include "gleanstack/core/values.h"
#include "gleanstack/crawler/strategies/catalog_capture.h"
#include "gleanstack/crawler/strategies/catalog_capture_internal.h"
#include "gleanstack/logging/manager.h"
#include "gleanstack/utils/script_library.h"

namespace gleanstack::crawler {
namespace {

using catalog::browser_of;
using catalog::click_answer;

// Runs a stored script in the page to press a listing's next-page or show-more control, and
// reduces its answer to a JSON object whose "clicks" is 1 or 0. Each operation reads its wait,
// loads its script, evaluates it in the context's browser, passes the answer through click_answer
// and tests "success". The JD/Taobao and Amazon operations add a "stopped_reason"; the other three
// share click_quietly and return the count alone. The crawl loops take a count of 0 as the sign to
// stop or to try another way to load more.
bool clicked(const Json& answer) { return truthy(value_or(answer, "success", nullptr)); }

// A missing or falsy reason becomes "not_found", so the log line and the result carry some text.
std::string stop_reason(const Json& answer) {
  const Json reason = value_or(answer, "reason", nullptr);
  return truthy(reason) ? text_form(reason) : "not_found";
}

// Sets "clicks" on failure too, because paged raises KeyError for an answer without that key.
Json clicks_with_reason(int clicks, const std::string& reason) {
  Json result = Json::object();
  result["clicks"] = clicks;
  result["stopped_reason"] = reason;
  return result;
}

// The show-more family: a failed script call is no click; the wait follows every click.
Json click_quietly(actions::ExecContext& ctx, const Json& p, const char* script_name) {
  require_map(p, "p");
  const std::int64_t wait = to_int(value_or(p, "wait_after_click", 3000));
  // Loaded outside the try, so a script that fails to load raises instead of counting as no click.
  const std::string script = utils::load_js(script_name);
  Json answer;
  try {
    answer = browser_of(ctx).eval_js(script);
  } catch (const std::exception&) {
    answer = nullptr;
  }
  if (!clicked(click_answer(answer))) return Json{{"clicks", 0}};
  catalog::sleep_checked_ms(wait);
  return Json{{"clicks", 1}};
}

}  // namespace

Json op_click_next_page_jd_tb(actions::ExecContext& ctx, const Json& p) {
  require_map(p, "p");
  const std::int64_t wait = to_int(value_or(p, "wait_after_click", 4000));
  const auto& log = logging::get_logger();
  // Nothing here or in paged catches a failed evaluation, so an exception ends the whole crawl.
  const Json answer = click_answer(browser_of(ctx).eval_js(utils::load_js("catalog_next_jd_tb")));
  if (clicked(answer)) {
    log.info("[op_click_next_page_jd_tb] Clicked next page (" +
             text_form(value_or(answer, "platform", nullptr)) + ")");
    if (wait > 0) catalog::sleep_checked_ms(wait);
    return clicks_with_reason(1, "success");
  }
  const std::string reason = stop_reason(answer);
  log.warning("[op_click_next_page_jd_tb] Failed: " + reason);
  return clicks_with_reason(0, reason);
}

Json op_click_next_page_amazon(actions::ExecContext& ctx, const Json& p) {
  require_map(p, "p");
  const std::int64_t wait = to_int(value_or(p, "wait_after_click", 3500));
  const auto& log = logging::get_logger();
  const std::string script = utils::load_js("catalog_next_amazon");
  Json answer;
  try {
    answer = browser_of(ctx).eval_js(script);
  } catch (const std::exception& e) {
    log.error(std::string("[op_click_next_page_amazon] JS exec failed: ") + e.what());
    // Shaped like a script answer, so the failure takes the no-click path below and amazon stops
    // paging with the items it already holds.
    answer = Json{{"success", false}, {"reason", "js_error"}};
  }
  answer = click_answer(answer);
  if (clicked(answer)) {
    if (wait > 0) catalog::sleep_checked_ms(wait);
    log.info("[op_click_next_page_amazon] Clicked next page");
    return clicks_with_reason(1, "success");
  }
  const std::string reason = stop_reason(answer);
  log.info("[op_click_next_page_amazon] No next page: " + reason);
  return clicks_with_reason(0, reason);
}

// JYSK has no fallback in its MoreSite entry, so a count of 0 ends that crawl at once.
Json op_click_next_page_jysk(actions::ExecContext& ctx, const Json& p) {
  return click_quietly(ctx, p, "catalog_next_jysk");
}

// A count of 0 is not yet the end here: scroll_and_more then tries the site's URL-parameter
// fallback.
Json op_click_next_page_xxxlutz(actions::ExecContext& ctx, const Json& p) {
  return click_quietly(ctx, p, "catalog_next_xxxlutz");
}

Json op_click_next_page_vig(actions::ExecContext& ctx, const Json& p) {
  return click_quietly(ctx, p, "catalog_next_vig");
}

}  // namespace gleanstack::crawler
