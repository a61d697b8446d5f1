// The three browser drivers on real Chromium, for tests that run one behaviour on each: the
// DevTools driver on the program's shared Chromium, the Playwright driver and the agent
// browser driver. One started driver of each kind serves the whole program; the program
// closes them when it ends. A program that includes this header links the three drivers and
// the agent session library.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "gleanstack/browser/agent_browser.h"
#include "gleanstack/browser/agentic_web_driver.h"
#include "gleanstack/browser/devtools_driver.h"
#include "gleanstack/browser/scripted_web_driver.h"
#include "tests/support/chromium.h"
#include "tests/support/paths.h"

namespace gleanstack::testing {

enum class DriverKind { kDevtools, kScripted, kAgentic };

inline const DriverKind kEveryDriverKind[] = {DriverKind::kDevtools, DriverKind::kScripted,
                                              DriverKind::kAgentic};

// The driver's class name.
inline std::string driver_kind_name(DriverKind kind) {
  switch (kind) {
    case DriverKind::kDevtools:
      return "DevtoolsDriver";
    case DriverKind::kScripted:
      return "ScriptedWebDriver";
    case DriverKind::kAgentic:
      return "AgenticWebDriver";
  }
  return "";
}

// Why the kind cannot run here; empty when it can.
inline std::string driver_kind_missing(DriverKind kind) {
  if (chromium_path().empty()) return "chromium is not installed";
  if (kind != DriverKind::kDevtools &&
      browser::playwright::PlaywrightOptions::default_node_path().empty()) {
    return "node was not found at configure time";
  }
  return "";
}

// The started drivers of the program, one per kind, closed when the program ends.
class DriverKinds : public ::testing::Environment {
 public:
  static DriverKinds& instance() {
    static DriverKinds* kinds = [] {
      auto* created = new DriverKinds;
      ::testing::AddGlobalTestEnvironment(created);  // gtest owns it from here
      return created;
    }();
    return *kinds;
  }

  // The driver of `kind`, started on first use, on a blank page.
  std::shared_ptr<browser::BrowserAdapter> on_blank_page(DriverKind kind) {
    std::shared_ptr<browser::BrowserAdapter>& driver = drivers_[kind];
    if (!driver) {
      driver = make(kind);
      driver->start();
    }
    // The error page of a failed navigation may still be on its way and interrupt this one.
    for (int attempt = 1;; ++attempt) {
      try {
        driver->goto_url("about:blank", "load");
        break;
      } catch (const std::exception&) {
        if (attempt == 5) throw;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    }
    return driver;
  }

  void TearDown() override {
    for (auto& [kind, driver] : drivers_) {
      if (driver) driver->close();
    }
    drivers_.clear();
  }

 private:
  static std::shared_ptr<browser::BrowserAdapter> make(DriverKind kind) {
    switch (kind) {
      case DriverKind::kDevtools:
        return std::make_shared<browser::DevtoolsDriver>(shared_chromium().endpoint());
      case DriverKind::kScripted: {
        browser::ScriptedWebDriverOptions o;
        o.driver.default_timeout_ms = 5000;
        return std::make_shared<browser::ScriptedWebDriver>(o);
      }
      case DriverKind::kAgentic:
        return std::make_shared<browser::AgenticWebDriver>(
            [](const std::optional<LoginProfile>& profile) {
              browser::agent_browser::BrowserSessionOptions o;
              o.driver.default_timeout_ms = 5000;
              return std::make_shared<browser::agent_browser::BrowserSession>(profile, o);
            });
    }
    return nullptr;
  }

  std::map<DriverKind, std::shared_ptr<browser::BrowserAdapter>> drivers_;
};

// Registered before the tests run, so that the drivers are closed when they are done.
inline const bool kDriverKindsRegistered = (DriverKinds::instance(), true);

}  // namespace gleanstack::testing

// Skips the test when the driver kind cannot run here; under CI=true that is a failure.
#define GLEANSTACK_REQUIRE_DRIVER(kind)                                              \
  do {                                                                               \
    const std::string gs_missing = ::gleanstack::testing::driver_kind_missing(kind); \
    if (!gs_missing.empty()) {                                                       \
      if (::gleanstack::testing::in_ci()) FAIL() << gs_missing;                      \
      GTEST_SKIP() << gs_missing;                                                    \
    }                                                                                \
  } while (0)
