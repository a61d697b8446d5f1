// The click strategies: one next-page click, or rounds of load-more clicks.
#include <chrono>
#include <string>

#include "gleanstack/actions/operators/pagination_steps.h"
#include "gleanstack/core/errors.h"
#include "gleanstack/core/interrupt.h"
#include "gleanstack/core/values.h"
#include "gleanstack/logging/manager.h"
#include "gleanstack/utils/script_library.h"

namespace gleanstack::actions::pagination {
namespace {

// A selector as a script string literal (ASCII only).
std::string literal(const std::string& text) {
  // JSON quoting escapes the quotes that selectors often carry: a[rel="next"] turns into
  // "a[rel=\"next\"]", so the inner quotes cannot end the literal early.
  return json_text(Json(text), /*ensure_ascii=*/true);
}

// A click script filled with the shared click helpers and, when given, the selector.
std::string click_script(const std::string& name, const std::string* selector) {
  Json params = Json::object();
  params["helpers"] = utils::load_js("paginate_click_helpers");
  // The pointer tells "no selector" from an empty one; nullptr leaves the parameter out
  // altogether.
  if (selector != nullptr) params["selector"] = literal(*selector);
  return utils::load_js_with_params(name, params);
}

// A missing browser raises here, and the callers differ in what follows: do_click_next lets the
// error out, while do_click_load_more catches it and treats the round as having found nothing.
Json browser_eval(const ExecContext& ctx, const std::string& script) {
  if (!ctx.browser) throw RuntimeError("ExecContext has no browser");
  return ctx.browser->eval_js(script);
}

// The click report of an in-page answer: five keys, whatever the page said.
Json click_report(const Json& raw) {
  // An answer that is no JSON map decodes to an empty one, so all flags come out false and
  // do_click_next ends with "not_found".
  const Json answer = decode_answer(raw);
  // The value keeps its type when truthy, so it may be something other than a text; readers pass
  // it through text_form.
  auto text_or_empty = [&answer](const char* key) {
    const Json value = value_or(answer, key, nullptr);
    return truthy(value) ? value : Json("");
  };
  Json report = Json::object();
  report["found"] = truthy(value_or(answer, "found", false));
  report["clicked"] = truthy(value_or(answer, "clicked", false));
  report["disabled"] = truthy(value_or(answer, "disabled", false));
  report["reason"] = text_or_empty("reason");
  report["text"] = text_or_empty("text");
  return report;
}

// The attempted flag matters beyond the report: in auto mode run_strategy goes on to load-more
// only while it is false.
Json click_result(const char* strategy, bool attempted, std::int64_t clicks,
                  const std::string& reason, const std::string& diagnostic) {
  Json result = Json::object();
  result["strategy"] = strategy;
  result["attempted"] = attempted;
  result["clicks"] = clicks;
  result["stopped_reason"] = reason;
  result["diagnostic"] = diagnostic;
  return result;
}

// Sets the page counter one higher; false, with nothing written, when it is at the largest
// page number already.
bool advance_page_index(const ExecContext& ctx) {
  // On a page without a counter get_or_init_page_index gives 1, so the first advance stores 2. The
  // checked addition is needed because signed overflow is undefined in C++.
  std::int64_t next = 0;
  if (__builtin_add_overflow(get_or_init_page_index(ctx, 1), 1, &next)) return false;
  set_page_index(ctx, next);
  return true;
}

// The result of a step whose click went through while the page counter is at its largest
// number: the step stops there.
Json counter_overflow(const char* strategy, std::int64_t clicks) {
  // The click did happen, so attempted stays true and the click count is passed on.
  return click_result(strategy, true, clicks, "page_overflow",
                      "页码计数已达上限，无法继续翻页计数");
}

// The first of two keys whose value is set, else none.
Json first_set(const Json& p, const char* key, const char* fallback_key) {
  // An empty text counts as unset, so "next_selector": "" still lets "click_next_selector" apply.
  // When neither is set the answer is null, which callers test with truthy.
  const Json value = value_or(p, key, nullptr);
  if (truthy(value)) return value;
  const Json fallback = value_or(p, fallback_key, nullptr);
  return truthy(fallback) ? fallback : Json(nullptr);
}

}  // namespace

Json click_element_by_selector(const ExecContext& ctx, const std::string& selector) {
  return click_report(browser_eval(ctx, click_script("paginate_click_selector", &selector)));
}

// Used when no selector is given, so the script has to pick the element itself. The answer takes
// the same five-key form as the selector variant, and do_click_next need not tell them apart.
Json click_next_auto(const ExecContext& ctx) {
  return click_report(browser_eval(ctx, click_script("paginate_click_next_auto", nullptr)));
}

Json do_click_next(const ExecContext& ctx, const Json& p) {
  require_params(p);
  const auto& log = logging::get_logger();
  // Read ahead of the click, so a wait that cannot be converted raises while the page is still
  // untouched.
  const std::int64_t wait_after = to_int(value_or(p, "wait_after_click", 2000));
  const Json selector = first_set(p, "next_selector", "click_next_selector");

  Json report;
  if (truthy(selector)) {
    const std::string& text = require_text(selector, "selector");
    report = click_element_by_selector(ctx, text);
    log.info("[_do_click_next] selector=" + text + ", info=" + truncate_log_value(report));
  } else {
    report = click_next_auto(ctx);
    log.info("[_do_click_next] auto, info=" + truncate_log_value(report));
  }

  const std::string text = text_form(report["text"]);
  // The order of the three checks matters: a missing button has neither of the other flags, and a
  // disabled one would otherwise look like a failed click. The first two report attempted as
  // false, leaving auto mode free to try load-more; a failed click reports true.
  if (!report["found"].get<bool>()) {
    return click_result("click_next", false, 0, "not_found", "未找到下一页按钮");
  }
  if (report["disabled"].get<bool>()) {
    return click_result("click_next", false, 0, "disabled", "下一页按钮已禁用: " + text);
  }
  if (!report["clicked"].get<bool>()) {
    return click_result("click_next", true, 0, "click_failed",
                        "点击下一页失败: " + text_form(report["reason"]));
  }
  // The wait precedes the counter update because the counter lives on the page's window, and a
  // click may replace that page.
  if (wait_after > 0) sleep_for(std::chrono::milliseconds(wait_after));
  if (!advance_page_index(ctx)) return counter_overflow("click_next", 1);
  return click_result("click_next", true, 1, "success", "点击下一页成功: " + text);
}

Json do_click_load_more(const ExecContext& ctx, const Json& p, std::int64_t nodes_before) {
  require_params(p);
  const auto& log = logging::get_logger();
  const Json selector_value = first_set(p, "load_more_selector", "click_load_more_selector");
  // Checked before the numeric parameters are read, so without a selector the answer is
  // "no_selector" even if "max_try" is malformed.
  if (!truthy(selector_value)) {
    return click_result("click_load_more", false, 0, "no_selector",
                        "未提供 load_more_selector / click_load_more_selector");
  }
  const std::int64_t max_rounds = to_int(value_or(p, "max_try", 5));
  const std::int64_t wait_after = to_int(value_or(p, "wait_after_click", 800));
  const std::int64_t threshold = to_int(value_or(p, "growth_threshold", 1));
  const std::string& selector = require_text(selector_value, "load_more_selector");
  log.info(
      "[_do_click_load_more] selector=" + selector + ", max_rounds=" + std::to_string(max_rounds) +
      ", wait_after=" + std::to_string(wait_after) + ", threshold=" + std::to_string(threshold));

  std::int64_t total_clicks = 0;
  // Growth is measured round by round, not against the baseline. With a threshold of 5, counts of
  // 100, 120 and 121 give growths of 20 and 1, and the second round stops the loop.
  std::int64_t last_nodes = nodes_before;
  for (std::int64_t round = 1; round <= max_rounds; ++round) {
    Json answer = Json::object();
    try {
      answer =
          decode_answer(browser_eval(ctx, click_script("paginate_load_more_round", &selector)));
    } catch (const std::exception&) {
      // A failed evaluation counts as a round with no button: "not_found" in the first round,
      // "button_gone" once clicks have been made.
      answer = Json::object();
    }
    // Missing and falsy counts read as 0. The conversion runs outside the try, so a count that
    // to_int rejects raises to the caller.
    auto count = [&answer](const char* key) {
      const Json value = value_or(answer, key, nullptr);
      return truthy(value) ? to_int(value) : std::int64_t{0};
    };
    const std::int64_t found = count("found");
    const std::int64_t clicked = count("clicked");
    log.info("[_do_click_load_more] round " + std::to_string(round) +
             ": found=" + std::to_string(found) + ", clicked=" + std::to_string(clicked));

    // Running out of buttons after some clicks is an ordinary end, so attempted stays true and the
    // clicks are kept; with none made it means the selector matched nothing.
    if (found == 0) {
      if (total_clicks > 0) {
        return click_result("click_load_more", true, total_clicks, "button_gone",
                            "加载更多按钮消失（可能已无更多内容）");
      }
      return click_result("click_load_more", false, 0, "not_found",
                          "未找到加载更多按钮: " + selector);
    }
    if (clicked == 0) {
      // Stops at once instead of retrying; attempted depends on whether earlier rounds clicked
      // something.
      return click_result("click_load_more", total_clicks > 0, total_clicks, "click_failed",
                          "存在加载更多元素，但本轮未成功点击任何一个");
    }
    // One round may click several matching elements, so the total can exceed the number of rounds.
    total_clicks += clicked;
    if (wait_after > 0) sleep_for(std::chrono::milliseconds(wait_after));
    // The snapshot must follow the wait, or new items would be missed. A capture that fails gives
    // 0 nodes: after 120, growth is -120 and the loop ends under the default threshold of 1.
    const std::int64_t curr_nodes = get_snapshot(ctx)["nodes"].get<std::int64_t>();
    const std::int64_t growth = curr_nodes - last_nodes;
    log.info("[_do_click_load_more] round " + std::to_string(round) + " after wait: nodes " +
             std::to_string(last_nodes) + "\u2192" + std::to_string(curr_nodes) +
             ", growth=" + std::to_string(growth));
    if (growth < threshold) {
      return click_result("click_load_more", true, total_clicks, "no_growth",
                          "点击 " + std::to_string(total_clicks) +
                              " 次后无明显新增内容（最后一轮增长=" + std::to_string(growth) + "）");
    }
    last_nodes = curr_nodes;
  }
  // Reached only when no round stopped early. The counter moves by one for the whole run, however
  // many rounds it took; the early returns leave it as it was.
  if (!advance_page_index(ctx)) return counter_overflow("click_load_more", total_clicks);
  return click_result("click_load_more", true, total_clicks, "max_rounds",
                      "完成 " + std::to_string(max_rounds) + " 轮批量点击，共点击 " +
                          std::to_string(total_clicks) + " 次");
}

}  // namespace gleanstack::actions::pagination
