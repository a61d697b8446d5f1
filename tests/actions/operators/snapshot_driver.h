// Browser tests of the pagination and expand operators: a DevtoolsDriver on the shared
// Chromium, the fixture server, and a driver whose snapshots are edited before they are handed
// out (to show how the operators read the keys of other drivers' snapshots).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "gleanstack/actions/base.h"
#include "gleanstack/browser/devtools_driver.h"
#include "gleanstack/core/json.h"
#include "tests/support/chromium.h"
#include "tests/support/http_server.h"

namespace gleanstack::testing {

class EditedSnapshotDriver : public browser::DevtoolsDriver {
 public:
  using Edit = std::function<void(Json&)>;
  EditedSnapshotDriver(std::string endpoint, Edit edit)
      : DevtoolsDriver(std::move(endpoint)), edit(std::move(edit)) {}

  TreeCapture get_tree_capture(const browser::CaptureOptions& options = {}) override {
    TreeCapture capture = DevtoolsDriver::get_tree_capture(options);
    if (edit) edit(capture);
    return capture;
  }

  Edit edit;
};

// A started driver on the shared Chromium (a tab per test), the fixture server (one per suite)
// and an execution context.
class OperatorBrowserTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<TestServer>();
    server_->start();
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    GLEANSTACK_REQUIRE_CHROMIUM();
    driver_ = std::make_shared<browser::DevtoolsDriver>(shared_chromium().endpoint());
    driver_->start();
    ctx_.browser = driver_;
  }
  void TearDown() override {
    if (driver_) driver_->close();
  }

  std::string url(const std::string& page) const { return server_->url("/pagination/" + page); }
  void open(const std::string& page) { driver_->goto_url(url(page), "load"); }
  Json js(const std::string& script) { return driver_->eval_js(script); }

  // Replaces the page body with `html`; clicks on handlers that call h(name) are listed by hits().
  void inject(const std::string& html) {
    js("window.__hits = []; window.h = function (name) { window.__hits.push(name); };"
       "document.body.innerHTML = " +
       json_text(Json(html), true) + "; 0");
  }
  Json hits() { return js("window.__hits"); }
  std::int64_t element_count() {
    return js("document.querySelectorAll('*').length").get<std::int64_t>();
  }

  inline static std::unique_ptr<TestServer> server_;
  std::shared_ptr<browser::DevtoolsDriver> driver_;
  actions::ExecContext ctx_;
};

}  // namespace gleanstack::testing
