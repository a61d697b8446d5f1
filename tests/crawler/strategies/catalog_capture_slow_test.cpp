// The toolkit's default waits, which take seconds, on real Chromium.
#include <gtest/gtest.h>

#include <chrono>

#include "gleanstack/crawler/strategies/catalog_capture.h"
#include "tests/crawler/strategies/catalog_browser.h"

namespace gleanstack::crawler {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class DefaultWaits : public gleanstack::testing::CatalogBrowserTest {};

TEST_F(DefaultWaits, VentureScrollLoadTakesTenPassesOfOneAndAHalfSeconds) {
  open("venture/feed.html");
  // The first pass does not reach the end of the feed; the next three each bring four more
  // cards, and six flat passes end the scroll.
  const auto started = Clock::now();
  EXPECT_EQ(op_scroll_load_venture(ctx_, Json::object()), (Json{{"scrolled", true}}));
  const auto took = Clock::now() - started;
  EXPECT_EQ(driver_->count("scroll_viewport_step"), 10);
  EXPECT_EQ(js("document.querySelectorAll('#feed article').length"), 24);
  EXPECT_GE(took, milliseconds(10 * 1500));
  EXPECT_LT(took, milliseconds(12 * 1500));
}

TEST_F(DefaultWaits, ClickAndLoadMoreWaits) {
  open("jd/list.html");
  auto started = Clock::now();
  EXPECT_EQ(op_click_next_page_jd_tb(ctx_, Json::object())["clicks"], 1);
  EXPECT_GE(Clock::now() - started, milliseconds(4000));

  open("venture/list.html");
  started = Clock::now();
  EXPECT_TRUE(op_load_more_via_url_param_venture(ctx_, Json::object()));
  EXPECT_GE(Clock::now() - started, milliseconds(2000));
  EXPECT_LT(Clock::now() - started, milliseconds(3500));
}

}  // namespace
}  // namespace gleanstack::crawler
