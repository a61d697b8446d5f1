// ScriptedWebDriver tests against headless Chromium through the real Playwright driver: a
// local server with the fixture pages and slow resources, short waits, and one running driver
// that the tests of a program can share.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "gleanstack/browser/scripted_web_driver.h"
#include "tests/support/chromium.h"
#include "tests/support/http_server.h"
#include "tests/support/paths.h"

namespace gleanstack::browser {

class ScriptedWebDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GLEANSTACK_REQUIRE_CHROMIUM();
    if (playwright::PlaywrightOptions::default_node_path().empty()) {
      if (gleanstack::testing::in_ci()) FAIL() << "node was not found at configure time";
      GTEST_SKIP() << "node was not found at configure time";
    }
    // The image is never cached; the fetch address changes on every load instead ("no-store"
    // on a fetched response keeps this Chromium's network from ever looking idle).
    auto slow = [](const char* body, const char* type, bool no_store) {
      return [=](const httplib::Request&, httplib::Response& res) {
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        if (no_store) res.set_header("Cache-Control", "no-store");
        res.set_content(body, type);
      };
    };
    server_.server().Get("/slow-image", slow("GIF89a", "image/gif", true));
    server_.server().Get("/slow-fetch", slow("ok", "text/plain", false));
    server_.start();
  }

  // Waits long enough for a page load or a full-page screenshot on a busy machine.
  static ScriptedWebDriverOptions options() {
    ScriptedWebDriverOptions o;
    o.driver.default_timeout_ms = 20000;
    return o;
  }
  // Short waits for elements that never come.
  static ScriptedWebDriverOptions quick_options() {
    ScriptedWebDriverOptions o;
    o.driver.default_timeout_ms = 3000;
    return o;
  }

  std::string page_url() const { return server_.url("/playwright/page.html"); }

  // The program's one running driver for the page and cookie tests, handed out on a blank page
  // without cookies or a bound frame; tests of the lifecycle start their own.
  static ScriptedWebDriver& shared() {
    if (!shared_) {
      shared_ = std::make_unique<ScriptedWebDriver>(options());
      shared_->start();
    }
    shared_->select_frame(nullptr);
    shared_->context().clear_cookies();
    shared_->goto_url("about:blank", "load");
    return *shared_;
  }
  static void TearDownTestSuite() {
    if (shared_) shared_->close();
    shared_.reset();
  }

  gleanstack::testing::TestServer server_;
  static inline std::unique_ptr<ScriptedWebDriver> shared_;
};

}  // namespace gleanstack::browser
