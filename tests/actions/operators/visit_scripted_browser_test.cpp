// The detail operators on the Playwright driver, which can work inside frames and fails a
// navigation that does not reach its page. One driver (and its Chromium) serves every test.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "gleanstack/actions/base.h"
#include "gleanstack/actions/operators/visit.h"
#include "gleanstack/browser/scripted_web_driver.h"
#include "tests/support/chromium.h"
#include "tests/support/http_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/paths.h"

namespace gleanstack::actions {
namespace {

using std::chrono::milliseconds;

class ScriptedVisitTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (testing::chromium_path().empty() ||
        browser::playwright::PlaywrightOptions::default_node_path().empty()) {
      return;
    }
    server_ = std::make_unique<testing::TestServer>();
    server_->start();
    browser::ScriptedWebDriverOptions options;
    options.driver.default_timeout_ms = 10000;
    driver_ = std::make_shared<browser::ScriptedWebDriver>(options);
    driver_->start();
  }
  static void TearDownTestSuite() {
    if (driver_) driver_->close();
    driver_.reset();
    server_.reset();
  }

  void SetUp() override {
    GLEANSTACK_REQUIRE_CHROMIUM();
    if (browser::playwright::PlaywrightOptions::default_node_path().empty()) {
      if (testing::in_ci()) FAIL() << "node was not found at configure time";
      GTEST_SKIP() << "node was not found at configure time";
    }
    ASSERT_TRUE(driver_);
    driver_->select_frame(nullptr);
    ctx_.browser = driver_;
  }

  static std::string url(const std::string& page) { return server_->url("/visit/" + page); }
  Json& pad() { return ctx_.scratchpad(); }

  static inline std::unique_ptr<testing::TestServer> server_;
  static inline std::shared_ptr<browser::ScriptedWebDriver> driver_;
  ExecContext ctx_;
};

TEST_F(ScriptedVisitTest, ClickEachWorksInsideASameOriginFrame) {
  driver_->goto_url(url("frame.html"), "load");
  const ClickEachOptions waits{.poll_timeout = milliseconds(4000),
                               .poll_interval = milliseconds(50),
                               .retry_pause = milliseconds(50)};
  const Json result = op_click_each(
      ctx_, {{"item_selector", ".item"}, {"limit", 3}, {"iframe_selector", "#inner"}}, waits);
  EXPECT_EQ(result, (Json{{"visited", 3}, {"as", "child_pages"}}));
  ASSERT_EQ(pad()["child_pages"].size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // The snapshot describes the frame's detail view, not the outer page.
    const Json& page = pad()["child_pages"][i];
    const std::string id = std::to_string(i + 1);
    EXPECT_EQ(page["url"], url("spa.html?id=" + id));
    EXPECT_EQ(page["title"], "Detail " + id);
    const std::string html = page["html"].get<std::string>();
    EXPECT_NE(html.find("<h1 id=\"title\">Detail " + id + "</h1>"), std::string::npos);
    EXPECT_EQ(html.find("Outer page"), std::string::npos);
  }
  // The frame stays selected and shows its list again; the outer page never moved.
  EXPECT_EQ(driver_->eval_js("location.href"), url("spa.html"));
  EXPECT_EQ(driver_->current_url(), url("frame.html"));
}

TEST_F(ScriptedVisitTest, ClickEachWithoutTheFrameFindsNothingInTheOuterPage) {
  driver_->goto_url(url("frame.html"), "load");
  EXPECT_EQ(op_click_each(ctx_, {{"item_selector", ".item"}}),
            (Json{{"visited", 0}, {"as", "child_pages"}}));
}

TEST_F(ScriptedVisitTest, ANavigationThatFailsCostsVisitEachOnlyItsOwnPage) {
  // A port that nothing listens on: the driver's navigation fails on the third address, and
  // the pages before and after it are kept, in order.
  testing::TestServer closed;
  closed.start();
  const std::string refused = closed.url("/gone.html");
  closed.stop();
  testing::LogCapture log;
  pad()["links"] =
      Json{url("detail.html?id=3"), url("detail.html?id=4"), refused, url("detail.html?id=5")};
  EXPECT_EQ(op_visit_each(ctx_, {{"wait", "load"}}),
            (Json{{"visited", 3}, {"as", "child_pages"}, {"failed", 1}}));
  Json titles = Json::array();
  for (const Json& page : pad()["child_pages"]) titles.push_back(page["title"]);
  EXPECT_EQ(titles, (Json{"Detail 3", "Detail 4", "Detail 5"}));
  const std::vector<std::string> errors = log.texts("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("[op_visit_each] Failed to visit " + refused + ": "))
      << errors[0];
  EXPECT_NE(errors[0].find("net::ERR_CONNECTION_REFUSED"), std::string::npos) << errors[0];
}

}  // namespace
}  // namespace gleanstack::actions
