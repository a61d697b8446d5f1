/*
 * Finds a page's height from the snapshot when it holds one, and otherwise by running a script in
 * the browser.
 */
#include "gleanstack/browser/page_height.h"

#include <string>

#include "gleanstack/core/values.h"

namespace gleanstack::browser {

std::int64_t page_height(BrowserAdapter* browser, const Json& snapshot) {
  for (const char* key : {"scrollHeight", "scroll_height"}) {
    const Json value = value_or(snapshot, key, nullptr);
    // Converted outside the try below, so a bad snapshot value raises while a failing script gives
    // 0.
    if (truthy(value)) return to_int(value);
  }
  if (browser == nullptr) return 0;
  try {
    const Json height = browser->eval_js(std::string(kPageHeightScript));
    if (height.is_number() || height.is_boolean()) return to_int(height);
  } catch (const std::exception&) {
  }
  return 0;
}

}  // namespace gleanstack::browser
