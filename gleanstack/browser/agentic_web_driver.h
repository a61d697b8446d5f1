// AgenticWebDriver: the browser driver that does all of its browser work through one session of
// an agent browser session library, the session that the library's tools act on as well.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gleanstack/browser/agent_session.h"
#include "gleanstack/browser/base.h"
#include "gleanstack/core/json.h"
#include "gleanstack/types.h"

namespace gleanstack::browser {

// File name of the session library that ships with the package.
inline constexpr const char* kAgentBrowserLibraryFile = "libgleanstack_agent_browser.so";

// Where the session library is looked for by default, in order: beside this driver's own
// library, then in the library folder of the install prefix.
std::vector<std::filesystem::path> default_session_libraries();

// A loaded session library: the session class it exports and its tools in export order. The
// library stays loaded for the life of the process.
struct AgentLibrary {
  std::filesystem::path path;
  agent::SessionPtr (*make)(const LoginProfile* profile) = nullptr;
  std::vector<std::pair<std::string, agent::Tool>> tools;

  // The tool exported under `name`; KeyError when there is none.
  agent::Tool tool(const std::string& name) const;
};

// Loads the first of `places` that loads and exports the session class "BrowserSession". When
// none does, raises RuntimeError naming the last failure.
AgentLibrary load_agent_library(const std::vector<std::filesystem::path>& places);

// A session factory over a library's session class: no profile builds the session without
// one; a class that refuses the profile gets it through set_profile() after construction.
agent::SessionFactory session_factory_of(agent::SessionPtr (*make)(const LoginProfile* profile));

struct AgenticWebDriverOptions {
  // Cookies applied at every start() without a profile: a list of cookie maps, or none.
  Json cookies = nullptr;
  // A profile identifier; when set, start() without a profile uses a "cookie_jar" profile.
  std::optional<std::string> profile_id;
  // The domain that cookies from a name-to-value map are set for (a leading dot covers the
  // subdomains).
  std::string default_cookie_domain = ".jd.com";
  // Where the session library is looked for when the driver has no session factory; a host
  // puts its own library first or replaces the list.
  std::vector<std::filesystem::path> session_libraries = default_session_libraries();
};

class AgenticWebDriver : public BrowserAdapter {
 public:
  // `session_factory` none: the session library is looked up at the first start(). TypeError
  // when options.cookies is neither a list nor none.
  explicit AgenticWebDriver(agent::SessionFactory session_factory = nullptr,
                            AgenticWebDriverOptions options = {});
  // Closes a session still held (errors are dropped).
  ~AgenticWebDriver() override;
  AgenticWebDriver(const AgenticWebDriver&) = delete;
  AgenticWebDriver& operator=(const AgenticWebDriver&) = delete;

  std::string driver_name() const override { return "AgenticWebDriver"; }
  DriverCapabilities capabilities() const override { return {.cookies_before_navigation = false}; }

  // Makes a session (with the profile, or the legacy cookie profile), starts it, applies the
  // profile's cookies (failures ignored) and makes sure the session has a page.
  void start(const std::optional<LoginProfile>& profile = std::nullopt) override;
  // Closes the session and lets it go, also when its close fails (the error then propagates).
  void close() override;
  // The driver does not tell: always nullopt.
  std::optional<bool> is_running() const override { return std::nullopt; }

  void goto_url(const std::string& url, const WaitFor& wait = "networkidle") override;
  std::string current_url() override;
  // "html", "dom_serialized" (always none), "url", "title", and "screenshot_png" when asked.
  TreeCapture get_tree_capture(const CaptureOptions& options = {}) override;
  void click(const std::optional<std::string>& selector = std::nullopt,
             const std::optional<std::string>& xpath = std::nullopt) override;
  void input(const std::string& selector, const std::string& text, bool clear = true) override;
  void scroll(const Json& to = "end") override;
  // Never switches: every call raises (the frame is to be located by the caller).
  void select_frame(const Json& selector) override;

  // A name-to-value map goes to the default cookie domain; a list is passed on as it is.
  void set_cookies(const Json& cookies) override;
  Json export_cookies() override;
  Json get_cookies_sync() override;

  Json eval_js(const std::string& script) override;
  bool wait_for_selector(const std::string& selector, std::int64_t timeout_ms = 8000) override;

  // The raw session; none when not started.
  std::shared_ptr<agent::Session> agent_session() const override { return s_; }

  // The session factory of the session library found first in `places`.
  static agent::SessionFactory resolve_default_session_factory(
      const std::vector<std::filesystem::path>& places);

  // Read-only views of the driver's state.
  bool has_session_factory() const { return static_cast<bool>(make_); }
  const Json& init_cookies() const { return init_cookies_; }
  const std::optional<std::string>& init_profile_id() const { return init_profile_id_; }
  const std::string& default_cookie_domain() const { return default_cookie_domain_; }

 private:
  void ensure() const;
  agent::PagePtr ensure_page();
  agent::ContextPtr find_context() const;

  agent::SessionFactory make_;
  agent::SessionPtr s_;
  Json init_cookies_;
  std::optional<std::string> init_profile_id_;
  std::string default_cookie_domain_;
  std::vector<std::filesystem::path> session_libraries_;
};

}  // namespace gleanstack::browser
