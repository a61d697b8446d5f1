// Paging gestures on the current page of a browser driver: one next-page click, load-more
// clicks until the control stops working, and scrolling to the bottom with pauses.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "gleanstack/browser/base.h"

namespace gleanstack::browser {

class BrowserNavigator {
 public:
  // Clicks a load-more loop makes at most when no limit is given. A driver whose click
  // does not fail on a missing control (DevtoolsDriver) would otherwise click forever.
  static constexpr std::int64_t kUnlimitedClickCap = 200;

  // Stores the driver; checks nothing and never starts, stops or replaces it.
  explicit BrowserNavigator(std::shared_ptr<BrowserAdapter> browser);

  // Clicks `selector` once; true when the click returned, false when it failed. `wait` is
  // accepted and not used: nothing is awaited after the click.
  bool click_next(const std::string& selector, const std::string& wait = "networkidle");

  // Clicks `selector` with a 300 ms in-page pause after each click until a click or pause
  // fails or `limit` clicks were made (unlimited: at most unlimited_click_cap). Returns the
  // number of clicks that returned.
  std::int64_t load_more_until_exhausted(const std::string& selector,
                                         std::optional<std::int64_t> limit = std::nullopt);

  // Scrolls to the end `steps` times, each followed by an in-page pause of `wait_ms`;
  // returns `steps`. Errors pass to the caller.
  std::int64_t infinite_scroll(std::int64_t steps = 20, std::int64_t wait_ms = 300);

  // The script that pauses the page for `ms` milliseconds and then yields true.
  static std::string pause_script(std::int64_t ms);

  std::shared_ptr<BrowserAdapter> browser;
  // The bound of load_more_until_exhausted without a limit.
  std::int64_t unlimited_click_cap = kUnlimitedClickCap;
};

}  // namespace gleanstack::browser
