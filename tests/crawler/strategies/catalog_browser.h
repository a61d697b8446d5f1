// Browser tests of the site list toolkit: a DevTools driver on the shared Chromium whose script
// answers and snapshots a test may replace, and the fixture server with the site pages.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gleanstack/actions/base.h"
#include "gleanstack/core/json.h"
#include "gleanstack/utils/script_library.h"
#include "tests/actions/operators/snapshot_driver.h"
#include "tests/support/chromium.h"
#include "tests/support/http_server.h"

namespace gleanstack::testing {

class SiteDriver : public EditedSnapshotDriver {
 public:
  using Answer = std::function<std::optional<Json>(const std::string& script)>;

  explicit SiteDriver(std::string endpoint) : EditedSnapshotDriver(std::move(endpoint), nullptr) {}

  using DevtoolsDriver::eval_js;
  // Records the script; `answer` may answer it instead of the page (nullopt: the page answers).
  Json eval_js(const std::string& script) override {
    scripts.push_back(script);
    if (answer) {
      if (auto replaced = answer(script)) return *replaced;
    }
    return DevtoolsDriver::eval_js(script);
  }

  // How many of the recorded scripts were the named script file.
  long count(const std::string& script_name) const {
    const std::string text = utils::load_js(script_name);
    long n = 0;
    for (const auto& s : scripts) n += s == text ? 1 : 0;
    return n;
  }

  Answer answer;
  std::vector<std::string> scripts;
};

class CatalogBrowserTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<TestServer>();
    server_->start();
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    GLEANSTACK_REQUIRE_CHROMIUM();
    driver_ = std::make_shared<SiteDriver>(shared_chromium().endpoint());
    driver_->start();
    ctx_.browser = driver_;
  }
  void TearDown() override {
    if (driver_) driver_->close();
  }

  // The address of a fixture path on the server ("/sites/jd/list.html").
  static std::string at(const std::string& path) { return server_->url(path); }
  // Opens a page of tests/fixtures/sites ("jd/list.html").
  void open(const std::string& page) {
    driver_->goto_url(at("/sites/" + page), "load");
    driver_->scripts.clear();
  }
  Json js(const std::string& script) { return driver_->DevtoolsDriver::eval_js(script); }
  // Whether the fixture page `page` ("jd/list.html?page=2") came within 30 s, its document
  // complete.
  bool arrived_at(const std::string& page) {
    const std::string address = at("/sites/" + page);
    for (int i = 0; i < 600; ++i) {
      try {
        if (driver_->current_url() == address && js("document.readyState") == "complete") {
          return true;
        }
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  inline static std::unique_ptr<TestServer> server_;
  std::shared_ptr<SiteDriver> driver_;
  actions::ExecContext ctx_;
};

}  // namespace gleanstack::testing
