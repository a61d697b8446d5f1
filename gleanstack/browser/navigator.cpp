/*
 * Drives paging on a page through a shared browser driver: single clicks, repeated clicks and
 * scrolling. A failed click ends as a result, false or a final count, whereas scrolling lets
 * driver errors through. The two loops check for an interrupt before each round and pause inside
 * the page by evaluating a promise script.
 */
#include "gleanstack/browser/navigator.h"

#include <exception>
#include <utility>

#include "gleanstack/core/errors.h"
#include "gleanstack/core/interrupt.h"

namespace gleanstack::browser {
namespace {

// The driver; a missing one fails like any driver call.
BrowserAdapter& driver(const std::shared_ptr<BrowserAdapter>& browser) {
  if (!browser) throw RuntimeError("BrowserNavigator has no browser");
  return *browser;
}

}  // namespace

BrowserNavigator::BrowserNavigator(std::shared_ptr<BrowserAdapter> browser)
    : browser(std::move(browser)) {}

std::string BrowserNavigator::pause_script(std::int64_t ms) {
  return "new Promise(r=>setTimeout(r," + std::to_string(ms) + ")).then(()=>true)";
}

bool BrowserNavigator::click_next(const std::string& selector, const std::string& /*wait*/) {
  try {
    driver(browser).click(selector);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

std::int64_t BrowserNavigator::load_more_until_exhausted(const std::string& selector,
                                                         std::optional<std::int64_t> limit) {
  static const std::string pause = pause_script(300);
  const std::int64_t bound = limit.value_or(unlimited_click_cap);
  std::int64_t count = 0;
  while (count < bound) {
    // Stands outside both try blocks, so an exception thrown here reaches the caller and is not
    // mistaken for a control that stopped working.
    check_interrupt();
    try {
      driver(browser).click(selector);
    } catch (const std::exception&) {
      break;
    }
    // Counted before the pause, so a click whose pause fails still counts: if the second pause
    // fails, the result is 2.
    ++count;
    try {
      driver(browser).eval_js(pause);
    } catch (const std::exception&) {
      break;
    }
  }
  return count;
}

std::int64_t BrowserNavigator::infinite_scroll(std::int64_t steps, std::int64_t wait_ms) {
  const std::string pause = pause_script(wait_ms);
  for (std::int64_t i = 0; i < steps; ++i) {
    check_interrupt();
    driver(browser).scroll("end");
    driver(browser).eval_js(pause);
  }
  return steps;
}

}  // namespace gleanstack::browser
