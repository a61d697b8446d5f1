// The page opener: the one layer through which the crawl path opens a page. It (re)starts
// the browser, puts a login profile's cookies and web storage into it, navigates, waits and
// hands back the first page snapshot; close() ends the browser session.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "gleanstack/browser/base.h"
#include "gleanstack/browser/cookies.h"
#include "gleanstack/core/json.h"
#include "gleanstack/types.h"

namespace gleanstack::crawler {

// The opener's own waits.
struct DocumentOpenerOptions {
  // The human-check wait after a navigation when the crawl options ask for one
  // (wait_human_verification) without giving its length.
  std::chrono::milliseconds human_verification_wait{3000};
};

class DocumentOpener : public browser::PageFetcher {
 public:
  // Wraps `browser` (required); a new CookieVault is made when none is given. Starts nothing.
  explicit DocumentOpener(std::shared_ptr<browser::BrowserAdapter> browser,
                          std::shared_ptr<browser::CookieVault> cookie_vault = nullptr,
                          DocumentOpenerOptions options = {});

  // The driver's own answer when it gives one, else whether this opener started it; false
  // when asking fails.
  bool is_browser_started();
  // Starts the driver without a profile on an empty page, unless it is started already.
  void ensure_browser_started();

  // Opens `url` in a freshly (re)started browser with the options' login state, waits as the
  // options ask and returns the driver's snapshot. Null options are CrawlOptions().
  TreeCapture open(const std::string& url,
                   std::shared_ptr<CrawlOptions> options = nullptr) override;
  // The snapshot of the page open now; no restart, no navigation, no wait.
  TreeCapture snapshot(const CrawlOptions& options);
  // Closes the driver when this opener has started it.
  void close() override;

  std::shared_ptr<browser::BrowserAdapter> browser() const override { return browser_; }
  const std::shared_ptr<browser::CookieVault>& cookie_vault() const { return cookie_vault_; }

 private:
  void settle(const CrawlOptions& options);

  std::shared_ptr<browser::BrowserAdapter> browser_;
  std::shared_ptr<browser::CookieVault> cookie_vault_;
  DocumentOpenerOptions options_;
  bool opened_ = false;
};

// A value as a script literal for web storage writes: texts quoted with escapes, numbers in
// decimal, True/False/None for the other scalars, lists and maps in bracket form.
std::string storage_literal(const Json& value);

}  // namespace gleanstack::crawler
