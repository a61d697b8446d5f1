// The page operations of AgenticWebDriver: thin mappings onto the session's current page.
#include <cstdint>
#include <string>
#include <vector>

#include "gleanstack/browser/agentic_web_driver.h"
#include "gleanstack/browser/driver_input.h"
#include "gleanstack/core/errors.h"
#include "gleanstack/core/text.h"
#include "gleanstack/core/values.h"

namespace gleanstack::browser {
namespace {

using agent::PageMember;
using agent::run_to_completion;

// The wait state in any letter case; anything else waits for the network to be idle.
std::string wait_state(const WaitFor& wait) {
  const std::string w = unicode_lower(wait);
  // These are the states Playwright accepts for navigation, so goto_url never hands it an unknown
  // one.
  if (w == "load" || w == "domcontentloaded" || w == "networkidle" || w == "commit") return w;
  return "networkidle";
}

// Polls the top document every 200 ms until the selector matches or `timeout_ms` has passed.
std::string poll_script(const std::string& selector, std::int64_t timeout_ms) {
  const std::string pad = "        ";
  // The script is an async function called on the spot, so its value is a promise that evaluate
  // waits for. The clock is checked only between looks: with a limit of 450 ms it looks at about
  // 0, 200 and 400 ms and answers false at about 600 ms.
  return "\n" + pad + "(async () => {\n" +                                //
         pad + "const sel = " + quoted_text(selector, true) + ";\n" +     //
         pad + "const timeout = " + std::to_string(timeout_ms) + ";\n" +  //
         pad + "const start = Date.now();\n" +                            //
         pad + "while (Date.now() - start < timeout) {\n" +               //
         pad + "    if (document.querySelector(sel)) return true;\n" +    //
         pad + "    await new Promise(r => setTimeout(r, 200));\n" +      //
         pad + "}\n" +                                                    //
         pad + "return false;\n" +                                        //
         pad + "})()\n" +                                                 //
         pad;
}

}  // namespace

void AgenticWebDriver::goto_url(const std::string& url, const WaitFor& wait) {
  ensure();
  const agent::PagePtr page = ensure_page();
  const std::string state = wait_state(wait);
  if (!page->has(PageMember::kGoto)) {
    throw AttributeError("未找到 Page.goto，无法导航（请检查 browser-use/playwright 版本）");
  }
  run_to_completion(page->goto_url(url, state));
}

std::string AgenticWebDriver::current_url() { return ensure_page()->url(); }

// The keys html, dom_serialized, url and title are present in every capture, while screenshot_png
// exists only when a screenshot was asked for and the page offers one. Readers must test for that
// key first.
TreeCapture AgenticWebDriver::get_tree_capture(const CaptureOptions& options) {
  const agent::PagePtr page = ensure_page();
  const std::string title =
      page->has(PageMember::kTitle) ? run_to_completion(page->title()) : std::string();
  Json html = nullptr;
  // Null marks HTML that was not wanted or not available, as distinct from an empty string.
  if (options.html && page->has(PageMember::kContent)) html = run_to_completion(page->content());

  Json capture = Json::object();
  capture["html"] = std::move(html);
  capture["dom_serialized"] = nullptr;
  capture["url"] = page->url();
  capture["title"] = title;
  if (options.screenshot && page->has(PageMember::kScreenshot)) {
    std::string png;
    try {
      // A TypeError is taken as the argument being refused, and the call is repeated without it.
      // Other errors leave the method.
      png = run_to_completion(page->screenshot(true));
    } catch (const TypeError&) {
      png = run_to_completion(page->screenshot(std::nullopt));
    }
    // PNG data is not valid UTF-8, so it is kept as a binary value rather than a JSON string.
    capture["screenshot_png"] = Json::binary(std::vector<std::uint8_t>(png.begin(), png.end()));
  }
  return capture;
}

void AgenticWebDriver::click(const std::optional<std::string>& selector,
                             const std::optional<std::string>& xpath) {
  const agent::PagePtr page = ensure_page();
  // An empty string counts as not given, so an empty XPath falls through to the selector. The
  // "xpath=" prefix picks Playwright's XPath engine.
  if (xpath && !xpath->empty()) {
    run_to_completion(page->locator("xpath=" + *xpath)->click());
  } else if (selector && !selector->empty()) {
    run_to_completion(page->locator(*selector)->click());
  } else {
    throw ValueError("click 需要 selector 或 xpath");
  }
}

void AgenticWebDriver::input(const std::string& selector, const std::string& text, bool clear) {
  const agent::PagePtr page = ensure_page();
  // Playwright's fill replaces the whole value in one step, so no click or typing follows.
  if (clear && page->has(PageMember::kFill)) {
    run_to_completion(page->fill(selector, text));
    return;
  }
  // The click focuses the field, then type sends key presses that add to the text already there.
  run_to_completion(page->click(selector));
  run_to_completion(page->type(selector, text));
}

void AgenticWebDriver::scroll(const Json& to) {
  const agent::PagePtr page = ensure_page();
  const ScrollTarget where = parse_scroll_target(to, "未知的 scroll 目标: ");
  std::string script;
  switch (where.kind) {
    case ScrollTarget::Kind::kPoint:
      // Only numbers are put into the script, so no text from the caller becomes code.
      script = "window.scrollTo(" + std::to_string(where.x) + ", " + std::to_string(where.y) + ");";
      break;
    case ScrollTarget::Kind::kEnd:
      // The height is read when the script runs; content loaded afterwards lies below this point
      // and needs another scroll.
      script = "window.scrollTo(0, document.body.scrollHeight);";
      break;
    case ScrollTarget::Kind::kTop:
      script = "window.scrollTo(0, 0);";
      break;
  }
  run_to_completion(page->evaluate(script));
}

// No path returns normally; the exception type carries the answer. A missing index raises
// RuntimeError, an existing one or any string NotImplementedError, and everything else ValueError,
// including an index on a page without frames support.
void AgenticWebDriver::select_frame(const Json& selector) {
  const agent::PagePtr page = ensure_page();
  const bool is_index = selector.is_boolean() || selector.is_number_integer();
  if (is_index && page->has(PageMember::kFrames)) {
    const std::size_t count = page->frame_count();
    bool found = false;
    if (selector.is_boolean()) {
      // A boolean counts as index 0 or 1: with a single frame, false is found and true is not.
      found = (selector.get<bool>() ? 1u : 0u) < count;
    } else if (selector.is_number_unsigned()) {
      // Compared as unsigned, so an index beyond the signed 64-bit range does not turn negative.
      found = selector.get<std::uint64_t>() < count;
    } else {
      const std::int64_t index = selector.get<std::int64_t>();
      // Negative indexes do not count from the end: -1 is simply not found.
      found = index >= 0 && static_cast<std::uint64_t>(index) < count;
    }
    if (!found) throw RuntimeError("未找到目标 frame");
    throw NotImplementedError("全局切换 page->frame 的语义不稳定，建议在上层使用 frame_locator。");
  }
  // A string is taken as a selector even when it holds digits, so "0" is not frame 0.
  if (selector.is_string()) {
    page->frame_locator(selector.get_ref<const std::string&>());
    throw NotImplementedError("建议在上层算子中使用 FrameLocator 执行元素操作；这里不做全局切换。");
  }
  throw ValueError("select_frame 仅支持 int 索引或 iframe CSS 选择器");
}

Json AgenticWebDriver::eval_js(const std::string& script) {
  const agent::PagePtr page = ensure_page();
  if (!page->has(PageMember::kEvaluate)) throw AttributeError("Page 无 evaluate(script)");
  return run_to_completion(page->evaluate(script));
}

bool AgenticWebDriver::wait_for_selector(const std::string& selector, std::int64_t timeout_ms) {
  const agent::PagePtr page = ensure_page();
  if (page->has(PageMember::kWaitForSelector)) {
    try {
      // Any standard exception becomes false, so the result does not tell a time-out from, say, a
      // malformed selector.
      run_to_completion(page->wait_for_selector(selector, timeout_ms));
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
  // Here failures of eval_js reach the caller instead of becoming false. The script uses
  // querySelector, so this path understands CSS only, not Playwright's own forms such as "xpath=".
  return truthy(eval_js(poll_script(selector, timeout_ms)));
}

}  // namespace gleanstack::browser
