// The package's agent browser session library: a browser session over the Playwright driver
// (its own Chromium, one context, a current page) and the tools that act on such a session.
// It is loaded by the agentic driver at run time through its one C-linkage entry; a host may
// also build sessions with options of its own and hand the driver a factory of them.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "gleanstack/browser/agent_session.h"
#include "gleanstack/browser/playwright_client.h"
#include "gleanstack/core/json.h"
#include "gleanstack/types.h"

namespace gleanstack::browser::agent_browser {

struct BrowserSessionOptions {
  bool headless = true;
  // Extra launch keywords (snake_case); a map or none.
  Json launch_options = nullptr;
  // Keywords of the browser context (snake_case); a map or none.
  Json context_options = nullptr;
  // Where the Playwright driver lives and how it runs (its default time-out included).
  playwright::PlaywrightOptions driver;
};

class BrowserSession : public agent::Session {
 public:
  // Keeps the profile (the session itself makes no use of it); starts nothing. TypeError when
  // an option map is neither a map nor none.
  explicit BrowserSession(std::optional<LoginProfile> profile = std::nullopt,
                          BrowserSessionOptions options = {});
  // Closes whatever is still open (errors are dropped).
  ~BrowserSession() override;
  BrowserSession(const BrowserSession&) = delete;
  BrowserSession& operator=(const BrowserSession&) = delete;

  // Starts the Playwright driver, launches Chromium, opens a context (JavaScript dialogs are
  // closed as they open) and its first page. A started session is closed and started anew.
  agent::Later<void> start() override;
  // Closes the context, the browser and the driver, each also after an earlier one failed,
  // then passes the failure on. A session not started: nothing.
  agent::Later<void> close() override;

  // The current page: none before start.
  std::optional<agent::PagePtr> page() const override { return page_; }
  // A new page of the context; it becomes current through set_page().
  agent::Later<agent::PagePtr> new_page() override;
  void set_page(agent::PagePtr page) override { page_ = std::move(page); }
  // The browser context: none before start.
  std::optional<agent::ContextPtr> playwright_context() const override { return context_; }
  void set_profile(const std::optional<LoginProfile>& profile) override { profile_ = profile; }

  const std::optional<LoginProfile>& profile() const { return profile_; }
  // The Playwright context behind playwright_context(); none before start.
  const playwright::BrowserContext& browser_context() const { return raw_context_; }
  // Process id of the Playwright driver, -1 when it is not running.
  pid_t driver_pid() const;

 private:
  void release();

  std::optional<LoginProfile> profile_;
  BrowserSessionOptions options_;
  std::unique_ptr<playwright::Playwright> pw_;
  playwright::Browser browser_;
  playwright::BrowserContext raw_context_;
  agent::ContextPtr context_;
  agent::PagePtr page_;
};

// Tools, each answering later (when its answer is run): they act on the session's current
// page and refuse unknown parameters with TypeError.
// "go_to_url": {"url", "wait_until"?: "load"} opens an http(s) address and answers
// {"url", "title"} of the page reached; any other address raises ValueError.
agent::Later<Json> go_to_url(const agent::SessionPtr& session, const Json& params);
// "evaluate": {"script"} answers the script's value as plain data.
agent::Later<Json> evaluate(const agent::SessionPtr& session, const Json& params);

}  // namespace gleanstack::browser::agent_browser

extern "C" {
// The library's exports: the session class "BrowserSession" and the tools above.
const gleanstack::browser::agent::LibraryExports* gleanstack_agent_browser_library();
}
