// ScriptedWebDriver: the browser driver that launches and owns its own Chromium through the
// Playwright driver (one context, one page, an optional bound frame).
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "gleanstack/browser/base.h"
#include "gleanstack/browser/playwright_client.h"
#include "gleanstack/core/json.h"
#include "gleanstack/types.h"

namespace gleanstack::browser {

struct ScriptedWebDriverOptions {
  // Launch keyword "headless" unless the launch options name it.
  bool headless = true;
  // Launch keyword "executable_path" (when non-empty) unless the launch options name it.
  std::optional<std::string> executable_path;
  // Extra launch keywords (snake_case); a map or none.
  Json launch_options = nullptr;
  // Keywords of the browser context (snake_case); a map or none.
  Json context_options = nullptr;
  // Where the Playwright driver lives and how it runs.
  playwright::PlaywrightOptions driver;
};

class ScriptedWebDriver : public BrowserAdapter {
 public:
  // Copies both option maps; TypeError when one is neither a map nor none.
  explicit ScriptedWebDriver(ScriptedWebDriverOptions options = {});
  // Releases whatever is still open (errors are dropped).
  ~ScriptedWebDriver() override;
  ScriptedWebDriver(const ScriptedWebDriver&) = delete;
  ScriptedWebDriver& operator=(const ScriptedWebDriver&) = delete;

  std::string driver_name() const override { return "ScriptedWebDriver"; }
  DriverCapabilities capabilities() const override { return {.cookies_before_navigation = false}; }

  // Starts the driver and launches Chromium: a persistent context for a "chrome_profile"
  // profile, else a browser with a new context; then one page. A "cookie_jar" profile's
  // cookies are added once the page exists.
  void start(const std::optional<LoginProfile>& profile = std::nullopt) override;
  // Closes the context, the browser and the driver in this order, each step also after an
  // earlier one failed; then passes the failure on (the browser's over the context's).
  void close() override;
  std::optional<bool> is_running() const override;

  void goto_url(const std::string& url, const WaitFor& wait = "networkidle") override;
  std::string current_url() override;
  TreeCapture get_tree_capture(const CaptureOptions& options = {}) override;
  void click(const std::optional<std::string>& selector = std::nullopt,
             const std::optional<std::string>& xpath = std::nullopt) override;
  void input(const std::string& selector, const std::string& text, bool clear = true) override;
  void scroll(const Json& to = "end") override;
  void select_frame(const Json& selector) override;

  void set_cookies(const Json& cookies) override;
  Json export_cookies() override;
  Json get_cookies_sync() override;

  Json eval_js(const std::string& script) override;
  bool wait_for_selector(const std::string& selector, std::int64_t timeout_ms = 8000) override;

  // The frame that click, input, scroll, eval_js and wait_for_selector act on: the bound
  // frame, else the page's main frame (which is how the page acts); none before start.
  playwright::Frame target() const;

  // Read-only views of the driver's state.
  bool headless() const { return headless_; }
  const std::optional<std::string>& executable_path() const { return executable_path_; }
  const Json& launch_options() const { return launch_options_; }
  const Json& context_options() const { return context_options_; }
  bool driver_started() const { return pw_ != nullptr; }
  pid_t driver_pid() const;
  // The Playwright driver's private temporary folder; "" when it is not running.
  std::string driver_temp_dir() const;
  const playwright::Browser& browser() const { return browser_; }
  const playwright::BrowserContext& context() const { return context_; }
  const playwright::Page& page() const { return page_; }
  const playwright::Frame& frame() const { return frame_; }

 private:
  void ensure() const;

  bool headless_;
  std::optional<std::string> executable_path_;
  Json launch_options_;
  Json context_options_;
  playwright::PlaywrightOptions driver_options_;

  std::unique_ptr<playwright::Playwright> pw_;
  playwright::Browser browser_;
  playwright::BrowserContext context_;
  playwright::Page page_;
  playwright::Frame frame_;
};

}  // namespace gleanstack::browser
