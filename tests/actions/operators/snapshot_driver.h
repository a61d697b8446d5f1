// Browser tests of the pagination and expand operators: a DevtoolsDriver on the shared
// Chromium, the fixture server, and a driver whose snapshots are edited before they are handed
// out (to show how the operators read keys that the DevTools driver does not write).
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

// Copies the page height that the DevTools driver writes ("scroll_height") to the key that
// the operators read ("scrollHeight").
inline void copy_height(Json& capture) {
  if (capture.contains("scroll_height")) capture["scrollHeight"] = capture["scroll_height"];
}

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
    if (height_driver_) height_driver_->close();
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

  // A second context whose driver reports the page height under "scrollHeight".
  actions::ExecContext& height_context(const std::string& page) {
    if (!height_driver_) {
      height_driver_ =
          std::make_shared<EditedSnapshotDriver>(shared_chromium().endpoint(), copy_height);
      height_driver_->start();
      height_ctx_.browser = height_driver_;
    }
    height_driver_->goto_url(url(page), "load");
    return height_ctx_;
  }

  inline static std::unique_ptr<TestServer> server_;
  std::shared_ptr<browser::DevtoolsDriver> driver_;
  actions::ExecContext ctx_;
  std::shared_ptr<EditedSnapshotDriver> height_driver_;
  actions::ExecContext height_ctx_;
};

}  // namespace gleanstack::testing
