// A simple synchronous driver over the Chrome DevTools Protocol. It needs a locally started
// browser with the remote-debugging port flag; the endpoint is that browser's HTTP root address
// (scheme, loopback address and port, no path). It works in one tab of its own and never
// starts or ends the browser process.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gleanstack/browser/base.h"
#include "gleanstack/browser/cdp_client.h"
#include "gleanstack/core/json.h"
#include "gleanstack/types.h"

namespace gleanstack::browser {

// The in-page scripts, read when the module loads: the file of the same name in js_dir() when
// it exists, else the built-in copy. get_tree_capture reads LIGHT_DOM_SCRIPT at each call.
extern std::string LIGHT_DOM_SCRIPT;             // self-invoking; the light DOM map
extern std::string PROBE_REPEATED_NODES_SCRIPT;  // function(minCount); repeated selector patterns
extern std::string PROBE_ECOM_PRODUCTS_SCRIPT;   // self-invoking; product-card patterns

// The driver's script folder: browser/js_scripts under the package root.
std::string js_dir();
// Each loader answers the script file's text, or the built-in copy when the file is missing.
std::string load_light_dom_script();
std::string load_probe_repeated_nodes_script();
std::string load_probe_ecom_products_script();
// load_js(path), or `builtin` when no file is found at that path.
std::string load_script_or_builtin(const std::string& path, std::string_view builtin);

// Options of DevtoolsDriver::eval_js.
struct EvalOptions {
  bool await_promise = true;  // a Promise value is awaited and its settled value used
  bool try_stringify = true;  // objects come back through JSON.stringify in the page
};

// How long DevtoolsDriver waits; the defaults are its own.
struct DevtoolsDriverOptions {
  std::chrono::milliseconds ready_timeout{15000};  // goto's wait for the complete document
  std::chrono::milliseconds ready_poll{300};       // between two ready-state reads
  std::chrono::milliseconds selector_poll{150};    // between two wait_for_selector attempts
  cdp::Options client;                             // the protocol client's time-outs
};

class DevtoolsDriver : public BrowserAdapter, public DevtoolsHandles {
 public:
  explicit DevtoolsDriver(std::string endpoint, std::vector<std::string> launch_args = {},
                          DevtoolsDriverOptions options = {});
  // Closes the driver's tab (as close()).
  ~DevtoolsDriver() override;
  DevtoolsDriver(const DevtoolsDriver&) = delete;
  DevtoolsDriver& operator=(const DevtoolsDriver&) = delete;

  std::string driver_name() const override { return "DevtoolsDriver"; }
  DriverCapabilities capabilities() const override {
    return {.cookies_before_navigation = true, .devtools = this};
  }

  // Opens a new tab and its protocol connection, enables Page, Runtime, DOM and Network, and
  // applies a "cookie_jar" profile's cookies. No-op when running.
  void start(const std::optional<LoginProfile>& profile = std::nullopt) override;
  // Stops the connection and closes the tab; errors are swallowed.
  void close() override;
  std::optional<bool> is_running() const override;

  // Navigates and waits (at most ready_timeout) for the ready state "complete"; `wait` is not
  // read.
  void goto_url(const std::string& url, const WaitFor& wait = "networkidle") override;
  // The tab's live address; empty when it cannot be read.
  std::string current_url() override;
  TreeCapture get_tree_capture(const CaptureOptions& options = {}) override;

  // Synthetic click on the first match; a missing element changes nothing.
  void click(const std::optional<std::string>& selector = std::nullopt,
             const std::optional<std::string>& xpath = std::nullopt) override;
  // Sets the first match's value and dispatches one "input" event.
  void input(const std::string& selector, const std::string& text, bool clear = true) override;
  void scroll(const Json& to = "end") override;
  // Only none is accepted: this driver stays in the top document.
  void select_frame(const Json& selector) override;

  // Sets cookies one at a time; refused ones are reported through warn_user.
  void set_cookies(const Json& cookies) override;
  // The cookies of the tab's current page; an empty list when they cannot be read.
  Json export_cookies() override;
  Json get_cookies_sync() override;

  // The script's value as plain data (see EvalOptions). Failures after the started check
  // raise RuntimeError "eval_js 失败: ...".
  Json eval_js(const std::string& script) override;
  Json eval_js(const std::string& script, const EvalOptions& options);
  bool wait_for_selector(const std::string& selector, std::int64_t timeout_ms = 8000) override;

  // The endpoint without trailing "/", and the launch arguments (kept, never used).
  const std::string& endpoint() const { return endpoint_; }
  const std::vector<std::string>& launch_args() const { return launch_args_; }
  const DevtoolsDriverOptions& options() const { return options_; }
  // The browser handle and the tab handle; null before start() and after close().
  std::shared_ptr<cdp::Browser> browser_handle() const override { return browser_; }
  std::shared_ptr<cdp::Tab> tab() const override { return tab_; }
  // The address most recently passed to goto_url (kept across close()).
  const std::string& last_url() const { return last_url_; }

 private:
  // Raises RuntimeError "DevtoolsDriver not started" unless started with a tab.
  void ensure() const;
  // The address that cookies without a domain or url of their own are set for.
  std::string cookie_target_url();

  std::string endpoint_;
  std::vector<std::string> launch_args_;
  DevtoolsDriverOptions options_;
  std::shared_ptr<cdp::Browser> browser_;
  std::shared_ptr<cdp::Tab> tab_;
  bool started_ = false;
  std::string last_url_;
};

}  // namespace gleanstack::browser
