/*
 * Launches a headless browser as a child process and learns which debugging port it chose. The
 * constructor starts the process on fresh folders and polls a file in the profile until it holds a
 * port; endpoint() then builds its URL from that number. The destructor stops the process before
 * the folders are destroyed.
 */
#include "tests/support/chromium.h"

#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <thread>

#include "tests/support/paths.h"

namespace gleanstack::testing {

std::string chromium_path() {
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

Chromium::Chromium(const std::vector<std::string>& extra_args)
    : profile_("gleanstack-chromium"), tmp_("gsc", browser_temp_parent()) {
  const std::string exe = chromium_path();
  if (exe.empty()) throw std::runtime_error("chromium is not installed");
  std::vector<std::string> argv = {exe,
                                   "--headless",
                                   "--no-sandbox",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--no-default-browser-check",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--disable-dev-shm-usage",
                                   "--remote-debugging-address=127.0.0.1",
                                   "--remote-debugging-port=0",
                                   "--user-data-dir=" + profile_.path().string()};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  argv.push_back("about:blank");
  process_ =
      std::make_unique<ChildProcess>(argv, (profile_.path() / "chromium.log").string(),
                                     std::vector<std::string>{"TMPDIR=" + tmp_.path().string()});
  const auto port_file = profile_.path() / "DevToolsActivePort";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // A missing or still empty file makes the read of the port fail, and the loop looks again after
  // 50 ms.
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(port_file);
    int port = 0;
    if (in >> port && port > 0) {
      port_ = port;
      return;
    }
    // A browser that has exited will write no port, so the wait ends here instead of lasting the
    // full 30 seconds.
    if (!process_->running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The destructor does not run for an object whose constructor throws, so the process is stopped
  // here.
  process_->stop();
  throw std::runtime_error("chromium did not open its debugging port");
}

Chromium::~Chromium() {
  if (process_) process_->stop();
}

Chromium& shared_chromium() {
  // If the constructor throws, the static stays uninitialized and the next call tries again.
  static Chromium browser;
  return browser;
}

std::string Chromium::endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace gleanstack::testing
