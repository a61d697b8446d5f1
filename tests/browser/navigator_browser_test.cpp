#include <gtest/gtest.h>

#include <memory>

#include "gleanstack/browser/devtools_driver.h"
#include "gleanstack/browser/navigator.h"
#include "tests/support/chromium.h"
#include "tests/support/http_server.h"
#include "tests/support/paths.h"

namespace gleanstack::browser {
namespace {

using ::gleanstack::testing::TestServer;

class NavigatorInBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    GLEANSTACK_REQUIRE_CHROMIUM();
    server_.start();
    // A fresh tab of the program's one browser.
    driver_ = std::make_shared<DevtoolsDriver>(gleanstack::testing::shared_chromium().endpoint());
    driver_->start();
  }
  void TearDown() override {
    if (driver_) driver_->close();
  }

  void open(const std::string& page) { driver_->goto_url(server_.url("/" + page)); }
  std::int64_t count(const std::string& selector) {
    return driver_->eval_js("document.querySelectorAll('" + selector + "').length")
        .get<std::int64_t>();
  }

  TestServer server_{gleanstack::testing::fixtures_dir() / "navigator"};
  std::shared_ptr<DevtoolsDriver> driver_;
};

TEST_F(NavigatorInBrowser, ClickNextFollowsTheNextLink) {
  BrowserNavigator navigator(driver_);
  open("list1.html");
  EXPECT_TRUE(navigator.click_next("a.next"));
  ASSERT_TRUE(driver_->wait_for_selector("ul[data-page=\"2\"]", 10000));
  EXPECT_EQ(driver_->current_url(), server_.url("/list2.html"));
  // This driver's click does not fail on a missing control.
  EXPECT_TRUE(navigator.click_next("a.next"));
  EXPECT_EQ(driver_->current_url(), server_.url("/list2.html"));
}

TEST_F(NavigatorInBrowser, LoadMoreClicksUpToTheLimitOrTheCap) {
  BrowserNavigator navigator(driver_);
  open("load_more.html");
  EXPECT_EQ(navigator.load_more_until_exhausted("#more", 2), 2);
  EXPECT_EQ(count("#items li"), 5);
  EXPECT_EQ(count("#more"), 1);

  // Without a limit the loop ends at the cap, since clicking a vanished button still returns.
  open("load_more.html");
  navigator.unlimited_click_cap = 5;
  EXPECT_EQ(navigator.load_more_until_exhausted("#more"), 5);
  EXPECT_EQ(count("#items li"), 7);
  EXPECT_EQ(count("#more"), 0);
}

TEST_F(NavigatorInBrowser, InfiniteScrollLoadsOneBatchPerStep) {
  BrowserNavigator navigator(driver_);
  open("feed.html");
  EXPECT_EQ(count(".item"), 4);
  // Pauses long enough for the page's scroll handler on a busy machine.
  EXPECT_EQ(navigator.infinite_scroll(2, 600), 2);
  EXPECT_EQ(count(".item"), 12);
  // The feed ends after four batches; the steps are made all the same.
  EXPECT_EQ(navigator.infinite_scroll(3, 600), 3);
  EXPECT_EQ(count(".item"), 20);
  EXPECT_GT(driver_->eval_js("window.scrollY").get<double>(), 0);
}

}  // namespace
}  // namespace gleanstack::browser
