// What the agentic browser driver and the tool wrapper need of an agent browser session
// library: the session, its pages and browser context, its tools, and the one C-linkage entry
// through which a loadable session library exports them. Any implementation of these classes
// serves; a member that a session or page lacks is declared through has().
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "gleanstack/core/errors.h"
#include "gleanstack/core/json.h"
#include "gleanstack/types.h"

namespace gleanstack::browser::agent {

// A library call's answer: ready now, or pending (a future) until it is run to completion.
template <class T>
class Later {
 public:
  Later(T value) : state_(std::move(value)) {}                   // NOLINT: a ready answer
  Later(std::future<T> pending) : state_(std::move(pending)) {}  // NOLINT: answers later

  // True while the answer still has to be worked out.
  bool pending() const { return std::holds_alternative<std::future<T>>(state_); }
  // The answer; a pending one is run to completion on the caller's thread first, and its
  // error propagates. An answer is taken once.
  T get() && {
    if (auto* later = std::get_if<std::future<T>>(&state_)) return later->get();
    return std::move(std::get<T>(state_));
  }

 private:
  std::variant<T, std::future<T>> state_;
};

// An answer that carries no value.
template <>
class Later<void> {
 public:
  Later() = default;
  Later(std::future<void> pending) : pending_(std::move(pending)) {}  // NOLINT: answers later

  bool pending() const { return pending_.valid(); }
  void get() && {
    if (pending_.valid()) pending_.get();
  }

 private:
  std::future<void> pending_;
};

// Runs an answer to completion: a ready value is returned as it is.
template <class T>
T run_to_completion(Later<T> answer) {
  return std::move(answer).get();
}

// The error of a member that an implementation does not have.
[[noreturn]] inline void missing_member(const char* owner, const char* member) {
  throw AttributeError(std::string("'") + owner + "' object has no attribute '" + member + "'");
}

// A located element.
class Locator {
 public:
  virtual ~Locator() = default;
  // Clicks the one element the locator matches, under the library's waiting rules.
  virtual Later<void> click() = 0;
};

// The optional members of a page.
enum class PageMember {
  kGoto,
  kTitle,
  kContent,
  kScreenshot,
  kFill,
  kEvaluate,
  kWaitForSelector,
  kFrames
};

// A browser tab.
class Page {
 public:
  virtual ~Page() = default;
  // Whether the page has the member; callers take their fallback for one it lacks.
  virtual bool has(PageMember member) const {
    (void)member;
    return true;
  }

  // Navigates; `wait_until` is "load", "domcontentloaded", "networkidle" or "commit".
  virtual Later<void> goto_url(const std::string& url, const std::string& wait_until) {
    (void)url, (void)wait_until;
    missing_member("Page", "goto");
  }
  virtual Later<std::string> title() { missing_member("Page", "title"); }
  // The full markup.
  virtual Later<std::string> content() { missing_member("Page", "content"); }
  // The current address; "" when there is none.
  virtual std::string url() const { return {}; }
  // PNG bytes; with `full_page` none the page's own default applies. A page that does not know
  // the option raises TypeError.
  virtual Later<std::string> screenshot(std::optional<bool> full_page) {
    (void)full_page;
    missing_member("Page", "screenshot");
  }
  // A locator of a CSS selector, or of an XPath expression given as "xpath=<expression>".
  virtual std::shared_ptr<Locator> locator(const std::string& selector) {
    (void)selector;
    missing_member("Page", "locator");
  }
  // Replaces the field's content by `text`.
  virtual Later<void> fill(const std::string& selector, const std::string& text) {
    (void)selector, (void)text;
    missing_member("Page", "fill");
  }
  virtual Later<void> click(const std::string& selector) {
    (void)selector;
    missing_member("Page", "click");
  }
  // Types `text` into the focused field.
  virtual Later<void> type(const std::string& selector, const std::string& text) {
    (void)selector, (void)text;
    missing_member("Page", "type");
  }
  // Runs the script in the top document; a returned promise is awaited; the value as plain data.
  virtual Later<Json> evaluate(const std::string& script) {
    (void)script;
    missing_member("Page", "evaluate");
  }
  // Completes when the element is there within `timeout_ms`; raises otherwise.
  virtual Later<void> wait_for_selector(const std::string& selector, std::int64_t timeout_ms) {
    (void)selector, (void)timeout_ms;
    missing_member("Page", "wait_for_selector");
  }
  // How many frames the page has (its own document included).
  virtual std::size_t frame_count() { missing_member("Page", "frames"); }
  // Makes a frame locator for an iframe selector.
  virtual void frame_locator(const std::string& selector) {
    (void)selector;
    missing_member("Page", "frame_locator");
  }
};

// The cookie store of a session's browser.
class Context {
 public:
  virtual ~Context() = default;
  // Adds cookie maps as they are; refused cookies raise the library's error.
  virtual Later<void> add_cookies(const Json& cookies) = 0;
  // Every cookie of the context (a list of cookie maps).
  virtual Later<Json> cookies() = 0;
};

// The optional members of a session.
enum class SessionMember { kStart, kClose, kNewPage };

using PagePtr = std::shared_ptr<Page>;
using ContextPtr = std::shared_ptr<Context>;

// One browser session of the library.
class Session {
 public:
  virtual ~Session() = default;
  virtual bool has(SessionMember member) const {
    (void)member;
    return true;
  }

  virtual Later<void> start() { missing_member("BrowserSession", "start"); }
  virtual Later<void> close() { missing_member("BrowserSession", "close"); }

  // The current page under the names that library versions use: none (nullopt) when the
  // session has no member of that name, a null pointer when it has one that holds no page.
  virtual std::optional<PagePtr> page() const { return std::nullopt; }
  virtual std::optional<PagePtr> agent_current_page() const { return std::nullopt; }
  virtual std::optional<PagePtr> current_page() const { return std::nullopt; }
  // Opens a new page.
  virtual Later<PagePtr> new_page() { missing_member("BrowserSession", "new_page"); }
  // Makes `page` the session's current page.
  virtual void set_page(PagePtr page) {
    (void)page;
    missing_member("BrowserSession", "page");
  }

  // The browser context under the names that library versions use (as for the page).
  virtual std::optional<ContextPtr> playwright_context() const { return std::nullopt; }
  virtual std::optional<ContextPtr> context() const { return std::nullopt; }

  // Hands the session the login profile after construction.
  virtual void set_profile(const std::optional<LoginProfile>& profile) {
    (void)profile;
    missing_member("BrowserSession", "profile");
  }
};

using SessionPtr = std::shared_ptr<Session>;

// Makes a new session for a login profile (none: no profile).
using SessionFactory = std::function<SessionPtr(const std::optional<LoginProfile>& profile)>;

// A library tool: called with the raw session and the tool's own parameters; its answer, ready
// or pending, is handed back as it is.
using Tool = std::function<Later<Json>(const SessionPtr& session, const Json& params)>;

// ---- the loadable library's exports ---------------------------------------------------------

// A session class: `make` builds a session, with the profile when one is given (null: none);
// a class that takes no profile raises TypeError when given one.
struct SessionClassExport {
  const char* name;
  SessionPtr (*make)(const LoginProfile* profile);
};

struct ToolExport {
  const char* name;
  Later<Json> (*call)(const SessionPtr& session, const Json& params);
};

struct LibraryExports {
  const SessionClassExport* classes;
  std::size_t class_count;
  const ToolExport* tools;
  std::size_t tool_count;
};

// The C-linkage entry a session library defines:
//   extern "C" const gleanstack::browser::agent::LibraryExports*
//   gleanstack_agent_browser_library();
inline constexpr const char* kLibraryEntryPoint = "gleanstack_agent_browser_library";
using LibraryEntryFn = const LibraryExports* (*)();

// The session class the driver looks for in a library.
inline constexpr const char* kSessionClassName = "BrowserSession";

}  // namespace gleanstack::browser::agent
