/*
 * Drives the browser through the basic page steps. A handler checks its parameter map, obtains the
 * browser from the context, converts the parameters and makes the browser call, then answers with
 * a small map. HTML and script results go into the shared scratchpad instead of the answer, which
 * carries just the key for later steps to look up. The table at the end makes the handlers
 * available by name.
 */
#include "gleanstack/actions/builtin.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "gleanstack/core/errors.h"
#include "gleanstack/core/text.h"
#include "gleanstack/core/values.h"
#include "gleanstack/utils/url.h"

namespace gleanstack::actions {
namespace {

// Turns an absent browser into an error before the dereference. The reference does not keep the
// adapter alive; ctx.browser does.
browser::BrowserAdapter& driver(const ExecContext& ctx) {
  if (!ctx.browser) throw RuntimeError("ExecContext has no browser");
  return *ctx.browser;
}

const Json& required(const Json& p, const char* key) {
  const auto it = p.find(key);
  if (it == p.end()) throw KeyError(std::string("'") + key + "'");
  return *it;
}

// A missing key and an explicit null both give nullopt, while an empty text is passed on as a
// text.
std::optional<std::string> optional_text(const Json& p, const char* key) {
  const Json value = value_or(p, key, nullptr);
  if (value.is_null()) return std::nullopt;
  return require_text(value, key);
}

// The scratchpad key that an "as" value names.
std::string pad_key(const Json& as) {
  // A name that is not a text is stored under its text form, so a later lookup must use that text.
  return as.is_string() ? as.get<std::string>() : text_form(as);
}

}  // namespace

Json act_navigate(ExecContext& ctx, const Json& p) {
  require_params(p);
  browser::BrowserAdapter& b = driver(ctx);
  const std::string& url = require_text(required(p, "url"), "url");
  // Held as a copy because the fallback is a temporary that ends with this statement; `url` can be
  // a reference since it lives in `p`.
  const std::string wait = require_text(value_or(p, "wait", "networkidle"), "wait");
  if (!utils::is_web_url(url)) {
    throw ValueError("navigate: not an http or https address: " + repr_form(Json(url)));
  }
  b.goto_url(url, wait);
  // Reports where the browser is after the navigation, which a redirect can make differ from the
  // requested address.
  return Json{{"url", b.current_url()}};
}

Json act_click(ExecContext& ctx, const Json& p) {
  require_params(p);
  browser::BrowserAdapter& b = driver(ctx);
  b.click(optional_text(p, "selector"), optional_text(p, "xpath"));
  const Json selector = value_or(p, "selector", nullptr);
  // An empty selector counts as absent here: "" with the xpath "//a" answers "//a". With neither
  // given, the answer is null.
  return Json{{"clicked", truthy(selector) ? selector : value_or(p, "xpath", nullptr)}};
}

Json act_type(ExecContext& ctx, const Json& p) {
  require_params(p);
  browser::BrowserAdapter& b = driver(ctx);
  const std::string& selector = require_text(required(p, "selector"), "selector");
  const std::string text = require_text(value_or(p, "text", ""), "text");
  // Clearing is on unless turned off, so leaving out "text" as well sends an empty text with clear
  // set.
  b.input(selector, text, truthy(value_or(p, "clear", true)));
  return Json{{"typed", char_count(text)}};
}

Json act_scroll(ExecContext& ctx, const Json& p) {
  require_params(p);
  const std::int64_t repeat = to_int(value_or(p, "repeat", 1));
  // At least one pass is made, so a repeat of 0 or -3 scrolls once. That also means driver() is
  // reached and a missing browser raises.
  for (std::int64_t i = 0; i < std::max<std::int64_t>(1, repeat); ++i) {
    driver(ctx).scroll(value_or(p, "to", "end"));
  }
  return Json{{"scrolled", repeat}};
}

Json act_extract_html(ExecContext& ctx, const Json& p) {
  require_params(p);
  browser::BrowserAdapter& b = driver(ctx);
  const TreeCapture capture = b.get_tree_capture(
      {.html = true, .dom = false, .screenshot = truthy(value_or(p, "screenshot", false))});
  const Json html = value_or(capture, "html", nullptr);
  const Json as = value_or(p, "as", "html");
  // Replaces whatever the key held before. A capture without HTML stores null and answers 0 bytes.
  ctx.scratchpad()[pad_key(as)] = html;
  const std::size_t bytes = html.is_string() ? html.get_ref<const std::string&>().size() : 0;
  return Json{{"as", as}, {"bytes", bytes}};
}

Json act_eval_js(ExecContext& ctx, const Json& p) {
  require_params(p);
  browser::BrowserAdapter& b = driver(ctx);
  const std::string& script = require_text(required(p, "script"), "script");
  // The script runs before the scratchpad is touched, so one that throws leaves the earlier result
  // in place. Unlike run_js_template, a text answer is stored undecoded.
  Json value = b.eval_js(script);
  const Json as = value_or(p, "as", "js_result");
  ctx.scratchpad()[pad_key(as)] = std::move(value);
  return Json{{"as", as}};
}

Json act_wait_for_selector(ExecContext& ctx, const Json& p) {
  require_params(p);
  browser::BrowserAdapter& b = driver(ctx);
  const Json& selector = required(p, "selector");
  const std::string& text = require_text(selector, "selector");
  const std::int64_t timeout_ms = to_int(value_or(p, "timeout_ms", 8000));
  // A false result is answered as "ok": false, not raised, so the caller has to look at it.
  const bool ok = b.wait_for_selector(text, timeout_ms);
  return Json{{"selector", selector}, {"ok", ok}};
}

// Fields are filled by position, so reordering those of ActionSpec would break these entries.
// expose_to_llm is not given and stays true.
const std::vector<ActionSpec> BUILTINS{
    ActionSpec{"navigate", "Open URL", Json{{"url", "str"}, {"wait?", "str"}}, act_navigate},
    ActionSpec{"click", "Click element", Json{{"selector?", "str"}, {"xpath?", "str"}}, act_click},
    ActionSpec{"type", "Type text into element",
               Json{{"selector", "str"}, {"text?", "str"}, {"clear?", "bool"}}, act_type},
    ActionSpec{"scroll", "Scroll page", Json{{"to?", "str"}, {"repeat?", "int"}}, act_scroll},
    ActionSpec{"extract_html", "Extract page HTML to scratchpad",
               Json{{"as?", "str"}, {"screenshot?", "bool"}}, act_extract_html},
    ActionSpec{"eval_js", "Evaluate JavaScript in page", Json{{"script", "str"}, {"as?", "str"}},
               act_eval_js},
    ActionSpec{"wait_for_selector", "Wait for a selector to appear",
               Json{{"selector", "str"}, {"timeout_ms?", "int"}}, act_wait_for_selector},
};

}  // namespace gleanstack::actions
