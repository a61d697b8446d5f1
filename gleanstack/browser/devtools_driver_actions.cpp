// Page actions, each an in-page script run through eval_js.
#include <chrono>

#include "gleanstack/browser/devtools_driver.h"
#include "gleanstack/browser/driver_input.h"
#include "gleanstack/core/errors.h"
#include "gleanstack/core/interrupt.h"
#include "gleanstack/core/values.h"

namespace gleanstack::browser {
namespace {

// A text argument as an ASCII-only JSON string literal.
std::string literal(const std::string& text) { return json_text(Json(text), true); }

}  // namespace

// A non-empty xpath wins when both are given, and an empty string counts as absent. The script
// answers true or false for hit or miss, but that answer is dropped, so callers who must know
// should use wait_for_selector first.
void DevtoolsDriver::click(const std::optional<std::string>& selector,
                           const std::optional<std::string>& xpath) {
  ensure();
  std::string script;
  if (xpath && !xpath->empty()) {
    script = "(function(){var r=document.evaluate(" + literal(*xpath) +
             ",document,null,XPathResult.FIRST_ORDERED_NODE_TYPE,null);"
             "if(r && r.singleNodeValue){r.singleNodeValue.click();return true;}return false;})()";
  } else if (selector && !selector->empty()) {
    script = "(function(){var el=document.querySelector(" + literal(*selector) +
             "); if(el){el.click();return true;} return false;})()";
  } else {
    throw ValueError("click 需要 selector 或 xpath");
  }
  eval_js(script);
}

void DevtoolsDriver::input(const std::string& selector, const std::string& text, bool clear) {
  ensure();
  // literal() quotes both arguments, so quotes, backslashes and line breaks stay data inside the
  // script. The value is assigned, not typed, so the page sees no key events; bubbles:true lets
  // listeners on ancestor elements see the input event.
  const std::string script = "(function(){var el=document.querySelector(" + literal(selector) +
                             ");if(!el) return false; el.focus();" + (clear ? "el.value='';" : "") +
                             "el.value=" + literal(text) +
                             ";var e=new Event('input',{bubbles:true}); el.dispatchEvent(e); "
                             "return true;})()";
  eval_js(script);
}

void DevtoolsDriver::scroll(const Json& to) {
  ensure();
  const ScrollTarget target = parse_scroll_target(to, "未知 scroll 目标: ");
  switch (target.kind) {
    case ScrollTarget::Kind::kPoint:
      eval_js("window.scrollTo(" + std::to_string(target.x) + "," + std::to_string(target.y) +
              ");");
      return;
    case ScrollTarget::Kind::kEnd:
      // The height is read in the page at this moment; content that loads afterwards lies below
      // the point reached.
      eval_js("window.scrollTo(0, document.body.scrollHeight);");
      return;
    case ScrollTarget::Kind::kTop:
      eval_js("window.scrollTo(0,0);");
      return;
  }
}

// The deadline is tested before each attempt, so a timeout of 0 or less answers false without
// looking. With 8000 ms and a 150 ms poll there are at most 54 attempts, fewer as each evaluation
// takes time.
bool DevtoolsDriver::wait_for_selector(const std::string& selector, std::int64_t timeout_ms) {
  ensure();
  const std::string script =
      "(function(s){return !!document.querySelector(s);})(" + literal(selector) + ")";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    // An evaluation that fails, for instance while the page is being replaced, counts as "not
    // there yet". A malformed selector therefore also ends as false at the deadline, not as an
    // error.
    try {
      if (truthy(eval_js(script))) return true;
    } catch (const std::exception&) {
    }
    sleep_ms(static_cast<double>(options_.selector_poll.count()));
  }
  return false;
}

void DevtoolsDriver::select_frame(const Json& selector) {
  if (selector.is_null()) return;
  throw NotImplementedError("DevtoolsDriver 暂不支持 frame 切换");
}

}  // namespace gleanstack::browser
