// Headless Chromium with remote debugging on a free port and a fresh profile, for tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/paths.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace gleanstack::testing {

// Path of Debian's Chromium, or "" when it is not installed.
std::string chromium_path();

class Chromium {
 public:
  // Starts the browser and waits for its debugging endpoint; throws when it does not come up.
  // Extra switches go before the start page. The browser's temporary files stay in its profile.
  explicit Chromium(const std::vector<std::string>& extra_args = {});
  ~Chromium();

  int port() const { return port_; }
  // "http://127.0.0.1:<port>", the root of the DevTools HTTP endpoint.
  std::string endpoint() const;
  const std::filesystem::path& profile_dir() const { return profile_.path(); }

 private:
  TempDir profile_;
  TempDir tmp_;  // the browser's TMPDIR: short, as it holds a socket path
  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
};

// One Chromium for the whole test program: started on first use, stopped when the program
// ends (and killed with it if it dies). Tests share it and open their own tabs or contexts.
Chromium& shared_chromium();

}  // namespace gleanstack::testing

// Skips the test when Chromium is missing; under CI=true that is a failure instead.
#define GLEANSTACK_REQUIRE_CHROMIUM()                                              \
  do {                                                                             \
    if (::gleanstack::testing::chromium_path().empty()) {                          \
      if (::gleanstack::testing::in_ci()) FAIL() << "chromium is not installed";   \
      GTEST_SKIP() << "chromium is not installed";                                 \
    }                                                                              \
  } while (0)
