// A started DevtoolsDriver on a fresh headless Chromium, with the fixture server running.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "gleanstack/browser/devtools_driver.h"
#include "tests/support/chromium.h"
#include "tests/support/http_server.h"
#include "tests/support/paths.h"

namespace gleanstack::browser {

class DevtoolsTest : public ::testing::Test {
 protected:
  // Routes may be added to server_ here before it starts.
  virtual void add_routes() {}

  void SetUp() override {
    GLEANSTACK_REQUIRE_CHROMIUM();
    chromium_ = &gleanstack::testing::shared_chromium();
    add_routes();
    server_.start();
    driver_ = std::make_unique<DevtoolsDriver>(chromium_->endpoint());
    driver_->start();
    // Tests share the browser: each starts without the cookies of the one before.
    driver_->tab()->call_method("Network.clearBrowserCookies");
  }

  void TearDown() override {
    if (driver_) driver_->close();
    driver_.reset();
    server_.stop();
  }

  std::string page(const std::string& name) const { return server_.url("/devtools/" + name); }
  void open(const std::string& name) { driver_->goto_url(page(name)); }

  gleanstack::testing::TestServer server_;
  gleanstack::testing::Chromium* chromium_ = nullptr;
  std::unique_ptr<DevtoolsDriver> driver_;
};

}  // namespace gleanstack::browser
