// Interactive login: open a site's page in the crawler's browser, let a person log in by
// hand and confirm on the terminal, then capture the browser's login state into the archive.
#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include "gleanstack/browser/base.h"
#include "gleanstack/crawler/identity_archive.h"
#include "gleanstack/types.h"

namespace gleanstack::crawler {

// Standard input ended before a line was read.
class EOFError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The terminal confirmation: the prompt "按 Enter 键继续..." and one line read from standard
// input under a time-out in whole seconds. Any line confirms. A time-out of zero or less times
// out at once (after the prompt). The user's break raises Interrupted; the end of input
// raises EOFError. No read is left pending after the wait.
class LoginInteraction {
 public:
  LoginInteraction() = default;

  // Runs the wait on its own thread; the future yields true on confirmation, false on
  // time-out, or the wait's error.
  std::future<bool> wait_for_login(std::int64_t timeout_sec = 300);
  // The same wait on the calling thread.
  bool wait_for_login_sync(std::int64_t timeout_sec = 300);
};

class AuthenticationManager {
 public:
  // `fetcher` is the page opener whose browser the person logs in with.
  explicit AuthenticationManager(std::shared_ptr<browser::PageFetcher> fetcher);

  // The archive key of an address (the rule of SingleUserArchive::domain_from_url).
  static std::string _domain(const std::string& url);

  // Opens the task's page, waits up to `login_timeout` seconds for the person's confirmation
  // and, when confirmed and `archive` is given, captures the browser's login state into it
  // under the address's domain. True when confirmed.
  bool ensure_login(const CrawlTask& task, SingleUserArchive* archive,
                    std::int64_t login_timeout = 300);

  const std::shared_ptr<browser::PageFetcher>& fetcher() const { return fetcher_; }
  const std::shared_ptr<browser::BrowserAdapter>& browser() const { return browser_; }

 private:
  std::shared_ptr<browser::PageFetcher> fetcher_;
  std::shared_ptr<browser::BrowserAdapter> browser_;
};

}  // namespace gleanstack::crawler
