// The synchronous browser driver interface, and the page fetcher interface that the
// crawl path opens pages through.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "gleanstack/core/json.h"
#include "gleanstack/types.h"

namespace gleanstack::browser {

namespace agent {
class Session;
}

// What get_tree_capture puts into the snapshot.
struct CaptureOptions {
  bool html = true;
  bool dom = true;
  bool screenshot = false;
};

namespace cdp {
class Browser;
class Tab;
}  // namespace cdp

// The DevTools Protocol handles of a driver that works through them, for code that speaks the
// protocol on the driver's browser itself (the downloader reads resources through them).
class DevtoolsHandles {
 public:
  virtual ~DevtoolsHandles() = default;
  // The browser and the driver's tab; null before start() and after close().
  virtual std::shared_ptr<cdp::Browser> browser_handle() const = 0;
  virtual std::shared_ptr<cdp::Tab> tab() const = 0;
};

// What a driver can do beyond the common operations. Callers ask this, never the driver's
// class.
struct DriverCapabilities {
  // set_cookies takes a list of cookie maps into the browser before the first navigation, so
  // a login's cookie list can go out with the first request (the DevTools driver).
  bool cookies_before_navigation = false;
  // The driver's DevTools handles (the driver itself, valid while it lives); null for a driver
  // that has none.
  const DevtoolsHandles* devtools = nullptr;
};

// A browser driver. All operations run on the caller's thread. Page and cookie operations
// before start() and after close() raise RuntimeError("<DriverClass> not started").
class BrowserAdapter {
 public:
  virtual ~BrowserAdapter() = default;

  // The driver's class name, as its messages use it ("DevtoolsDriver").
  virtual std::string driver_name() const = 0;
  virtual DriverCapabilities capabilities() const = 0;

  // Starts the browser session; a "cookie_jar" profile's cookies are applied.
  virtual void start(const std::optional<LoginProfile>& profile = std::nullopt) = 0;
  // Releases the browser session.
  virtual void close() = 0;
  // True from a successful start() until close(); nullopt from a driver that does not tell.
  virtual std::optional<bool> is_running() const = 0;

  // Navigates and returns once the page has loaded.
  virtual void goto_url(const std::string& url, const WaitFor& wait = "networkidle") = 0;
  // The current address; empty when there is none.
  virtual std::string current_url() = 0;
  // A page snapshot map (TreeCapture).
  virtual TreeCapture get_tree_capture(const CaptureOptions& options = {}) = 0;

  // Clicks by CSS selector or XPath (the XPath wins); neither raises ValueError.
  virtual void click(const std::optional<std::string>& selector = std::nullopt,
                     const std::optional<std::string>& xpath = std::nullopt) = 0;
  // Types into a field, emptied first when `clear`.
  virtual void input(const std::string& selector, const std::string& text, bool clear = true) = 0;
  // "end", "top" or a map {"x", "y"}.
  virtual void scroll(const Json& to = "end") = 0;
  // none, a frame index or a CSS selector of an iframe.
  virtual void select_frame(const Json& selector) = 0;

  // A list of cookie maps or a name-to-value map (bound to the current address).
  virtual void set_cookies(const Json& cookies) = 0;
  // The browser's cookies as a list of maps that set_cookies accepts back.
  virtual Json export_cookies() = 0;
  virtual Json get_cookies_sync() = 0;

  // The script's value as plain data; a returned promise is awaited.
  virtual Json eval_js(const std::string& script) = 0;
  // True when the selector matched within the time-out, else false.
  virtual bool wait_for_selector(const std::string& selector, std::int64_t timeout_ms = 8000) = 0;

  // The agent browser session the driver works through, which agent library tools act on;
  // none from a driver without one, or before start().
  virtual std::shared_ptr<agent::Session> agent_session() const { return nullptr; }
};

// Opens pages for the crawl path around a browser driver that it owns between open and close.
class PageFetcher {
 public:
  virtual ~PageFetcher() = default;

  // Opens `url` in a freshly started browser and returns the page snapshot.
  virtual TreeCapture open(const std::string& url,
                           std::shared_ptr<CrawlOptions> options = nullptr) = 0;
  // Closes the browser session that open() started.
  virtual void close() = 0;
  // The driver, the same object before and after every restart.
  virtual std::shared_ptr<BrowserAdapter> browser() const = 0;
};

}  // namespace gleanstack::browser
