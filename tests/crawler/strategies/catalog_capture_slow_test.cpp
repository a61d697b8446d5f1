// The toolkit's default waits, which take seconds, on real Chromium. Each pause asked for is
// counted with its length; the clock only shows that the pauses were really made.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "gleanstack/crawler/strategies/catalog_capture.h"
#include "gleanstack/crawler/strategies/catalog_capture_internal.h"
#include "tests/crawler/strategies/catalog_browser.h"

namespace gleanstack::crawler {
namespace {

using Clock = std::chrono::steady_clock;
using Pauses = std::vector<std::int64_t>;
using std::chrono::milliseconds;

class DefaultWaits : public gleanstack::testing::CatalogBrowserTest {};

TEST_F(DefaultWaits, VentureScrollLoadTakesTenPassesOfOneAndAHalfSeconds) {
  open("venture/feed.html");
  // The first pass does not reach the end of the feed; the next three each bring four more
  // cards, and six flat passes end the scroll.
  const catalog::PauseLog pauses;
  const auto started = Clock::now();
  EXPECT_EQ(op_scroll_load_venture(ctx_, Json::object()), (Json{{"scrolled", true}}));
  EXPECT_GE(Clock::now() - started, milliseconds(10 * 1500));
  EXPECT_EQ(driver_->count("scroll_viewport_step"), 10);
  EXPECT_EQ(pauses.lengths(), Pauses(10, 1500));
  EXPECT_EQ(js("document.querySelectorAll('#feed article').length"), 24);
}

TEST_F(DefaultWaits, ClickAndLoadMoreWaits) {
  open("jd/list.html");
  {
    const catalog::PauseLog pauses;
    const auto started = Clock::now();
    EXPECT_EQ(op_click_next_page_jd_tb(ctx_, Json::object())["clicks"], 1);
    EXPECT_GE(Clock::now() - started, milliseconds(4000));
    EXPECT_EQ(pauses.lengths(), Pauses{4000});
  }
  open("venture/list.html");
  {
    const catalog::PauseLog pauses;
    const auto started = Clock::now();
    EXPECT_TRUE(op_load_more_via_url_param_venture(ctx_, Json::object()));
    EXPECT_GE(Clock::now() - started, milliseconds(2000));
    EXPECT_EQ(pauses.lengths(), Pauses{2000});
  }
}

}  // namespace
}  // namespace gleanstack::crawler
