// ScriptedWebDriver tests against headless Chromium through the real Playwright driver: a
// local server with the fixture pages and slow resources, short waits, and one running driver
// that the tests of a program can share.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "gleanstack/browser/scripted_web_driver.h"
#include "tests/support/chromium.h"
#include "tests/support/http_server.h"
#include "tests/support/paths.h"

namespace gleanstack::browser {

// A page whose parts the server holds back until the test lets them through, so that each wait
// state of a navigation is the only state the page can be in when the navigation returns.
//   /held/page?n=N    the document: its head fetches /held/fetch?n=N at once (and reads the
//                     answer), and once loaded reports it at /held/loaded?n=N; its body shows
//                     /held/image?n=N (the load event waits for the image). The end of the document
//                     waits for the fetch to have arrived, so the network is never at rest before
//                     the fetch is done.
//   /held/image?n=N   the image.
//   /held/fetch?n=N   answered("N") tells whether the fetch was answered.
// Only the parts of the page named in hold() are held; every other request passes at once.
class HeldPage {
 public:
  struct Hold {
    bool rest = true;               // the end of the document
    bool image = true;              // the image
    bool fetch = true;              // the fetch
    bool fetch_until_load = false;  // the fetch, until the page reported its load
  };

  void route(httplib::Server& server) {
    server.Get("/held/page", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string n = req.get_param_value("n");
      const std::string head =
          R"(<!doctype html><html><head><meta charset="utf-8"><title>Held</title>
<script>
  function ask(path) { fetch(path + location.search).then(function (r) { return r.text(); }); }
  ask('/held/fetch');
  addEventListener('load', function () { ask('/held/loaded'); });
</script></head><body><img src="/held/image?n=)" +
          n + R"(" alt="">)";
      const std::string rest = "<p>end</p></body></html>";
      res.set_header("Cache-Control", "no-store");
      // A body of known length goes out as it is written (a chunked one may be compressed
      // whole).
      res.set_content_provider(
          head.size() + rest.size(), "text/html; charset=utf-8",
          [this, n, head, rest](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            if (offset == 0) return sink.write(head.data(), head.size());
            wait_until([&] { return !holds(n) || (!hold_.rest && arrived_.count(n) > 0); });
            return sink.write(rest.data(), rest.size());
          });
    });
    server.Get("/held/image", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string n = req.get_param_value("n");
      wait_until([&] { return !holds(n) || !hold_.image; });
      res.set_header("Cache-Control", "no-store");
      res.set_content("GIF89a", "image/gif");
    });
    server.Get("/held/fetch", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string n = req.get_param_value("n");
      note(arrived_, n);
      wait_until([&] {
        return !holds(n) || (!hold_.fetch && (!hold_.fetch_until_load || loaded_.count(n) > 0));
      });
      note(answered_, n);
      res.set_content("ok", "text/plain");
    });
    server.Get("/held/loaded", [this](const httplib::Request& req, httplib::Response& res) {
      note(loaded_, req.get_param_value("n"));
      res.set_content("ok", "text/plain");
    });
  }

  // Holds the parts of page `n` named in `hold` from now on.
  void hold(const std::string& n, Hold hold) {
    std::lock_guard lock(mutex_);
    page_ = n;
    hold_ = hold;
  }
  // Lets everything through.
  void release() {
    {
      std::lock_guard lock(mutex_);
      page_.clear();
    }
    changed_.notify_all();
  }
  bool answered(const std::string& n) const {
    std::lock_guard lock(mutex_);
    return answered_.count(n) > 0;
  }

 private:
  bool holds(const std::string& n) const { return !page_.empty() && n == page_; }
  // Waits (the lock held between checks) until `ready`; a test that never lets go ends the
  // wait after a minute.
  template <class Ready>
  void wait_until(Ready ready) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::minutes(1), ready);
  }
  void note(std::set<std::string>& pages, const std::string& n) {
    {
      std::lock_guard lock(mutex_);
      pages.insert(n);
    }
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string page_;  // the page whose parts are held; empty: none
  Hold hold_;
  std::set<std::string> arrived_;   // pages whose fetch arrived
  std::set<std::string> loaded_;    // pages that reported their load
  std::set<std::string> answered_;  // pages whose fetch was answered
};

class ScriptedWebDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GLEANSTACK_REQUIRE_CHROMIUM();
    if (playwright::PlaywrightOptions::default_node_path().empty()) {
      if (gleanstack::testing::in_ci()) FAIL() << "node was not found at configure time";
      GTEST_SKIP() << "node was not found at configure time";
    }
    held_.route(server_.server());
    server_.start();
  }
  void TearDown() override { held_.release(); }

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

  HeldPage held_;  // outlives the server, whose requests may wait in it
  gleanstack::testing::TestServer server_;
  static inline std::unique_ptr<ScriptedWebDriver> shared_;
};

}  // namespace gleanstack::browser
