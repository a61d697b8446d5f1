/*
 * Drives a Playwright browser behind the abstract agent session interface and exports it as a tool
 * library. BrowserSession owns the driver, browser and context: start() builds them in that order,
 * and close() or release() takes them down. Thin adapters turn the driver's blocking calls into
 * the interface's Later results. The two tools work on any session through that interface,
 * checking parameter names at once and doing the rest when their answer is run. The tables at the
 * end make the session class and the tools reachable through one C entry point.
 */
#include "gleanstack/browser/agent_browser.h"

#include <exception>
#include <future>
#include <initializer_list>
#include <iterator>
#include <string_view>
#include <utility>

#include "gleanstack/core/errors.h"
#include "gleanstack/core/text.h"
#include "gleanstack/core/values.h"
#include "gleanstack/logging/manager.h"
#include "gleanstack/utils/url.h"

namespace gleanstack::browser::agent_browser {
namespace {

using agent::Later;

Json option_map(const Json& value, std::string_view name) {
  if (value.is_null()) return Json::object();
  return require_map(value, name);
}

void log_dialog(const std::string& type, const std::string& message, bool accepted) {
  logging::get_logger().info("[BrowserSession] JavaScript dialog " +
                             std::string(accepted ? "accepted" : "dismissed") + ": type=" + type +
                             ", message=" + cut_chars(message, 200));
}

class PlaywrightLocator : public agent::Locator {
 public:
  explicit PlaywrightLocator(playwright::Locator locator) : locator_(std::move(locator)) {}
  // The click happens during this call, not when the Later is run, so a failure throws from here.
  // The page and context adapters below work the same way.
  Later<void> click() override {
    locator_.click();
    return {};
  }

 private:
  playwright::Locator locator_;
};

class PlaywrightPage : public agent::Page {
 public:
  explicit PlaywrightPage(playwright::Page page) : page_(std::move(page)) {}

  Later<void> goto_url(const std::string& url, const std::string& wait_until) override {
    page_.goto_url(url, wait_until);
    return {};
  }
  Later<std::string> title() override { return page_.title(); }
  Later<std::string> content() override { return page_.content(); }
  std::string url() const override { return page_.url(); }
  Later<std::string> screenshot(std::optional<bool> full_page) override {
    // With no choice given, only the visible part of the page is captured.
    return page_.screenshot(full_page.value_or(false));
  }
  std::shared_ptr<agent::Locator> locator(const std::string& selector) override {
    return std::make_shared<PlaywrightLocator>(page_.locator(selector));
  }
  Later<void> fill(const std::string& selector, const std::string& text) override {
    page_.fill(selector, text);
    return {};
  }
  Later<void> click(const std::string& selector) override {
    page_.click(selector);
    return {};
  }
  Later<void> type(const std::string& selector, const std::string& text) override {
    page_.type(selector, text);
    return {};
  }
  Later<Json> evaluate(const std::string& script) override { return page_.evaluate(script); }
  // Waits for a visible element; a time-out of 0 or less looks once, at once (for the
  // Playwright driver itself 0 would mean waiting for ever).
  Later<void> wait_for_selector(const std::string& selector, std::int64_t timeout_ms) override {
    if (timeout_ms > 0) {
      page_.wait_for_selector(selector, static_cast<double>(timeout_ms));
    } else if (!page_.is_visible(selector)) {
      // With a time-out of 0 and a hidden element the text reads "Timeout 0ms exceeded."
      throw playwright::PlaywrightTimeoutError(
          "Timeout " + std::to_string(timeout_ms) + "ms exceeded.", "TimeoutError");
    }
    return {};
  }
  std::size_t frame_count() override { return page_.frames().size(); }
  // Frame locators are resolved when acted on; making one asks nothing of the browser.
  void frame_locator(const std::string& selector) override { (void)selector; }

 private:
  playwright::Page page_;
};

class PlaywrightContext : public agent::Context {
 public:
  explicit PlaywrightContext(playwright::BrowserContext context) : context_(std::move(context)) {}
  Later<void> add_cookies(const Json& cookies) override {
    context_.add_cookies(cookies);
    return {};
  }
  Later<Json> cookies() override { return context_.cookies(); }

 private:
  playwright::BrowserContext context_;
};

}  // namespace

BrowserSession::BrowserSession(std::optional<LoginProfile> profile, BrowserSessionOptions options)
    : profile_(std::move(profile)), options_(std::move(options)) {
  // After this both options are maps, null having become an empty one, so start() can look up keys
  // without checking. Any other kind is rejected here, before a driver is started.
  options_.launch_options = option_map(options_.launch_options, "launch_options");
  options_.context_options = option_map(options_.context_options, "context_options");
}

BrowserSession::~BrowserSession() { release(); }

pid_t BrowserSession::driver_pid() const { return pw_ ? pw_->connection()->driver_pid() : -1; }

// Swallows every failure of close(), which lets the destructor and the error path of start() call
// it without a second exception getting out.
void BrowserSession::release() {
  try {
    close().get();
  } catch (...) {
    // What could not be closed goes with the driver below.
  }
  // The driver goes last, because closing the context and the browser still needs it.
  pw_.reset();
}

Later<void> BrowserSession::start() {
  // A second start() first tears down the running driver, so one session does not hold two.
  if (pw_) release();
  pw_ = playwright::Playwright::start(options_.driver);
  try {
    Json launch = options_.launch_options;
    // An explicit "headless" among the launch options wins: with false there and options_.headless
    // true, the browser opens with a window.
    if (!launch.contains("headless")) launch["headless"] = options_.headless;
    browser_ = pw_->chromium().launch(launch);
    raw_context_ = browser_.new_context(options_.context_options);
    // Set on the context before its first page is opened, so that page is covered from the
    // beginning.
    raw_context_.close_dialogs(log_dialog);
    context_ = std::make_shared<PlaywrightContext>(raw_context_);
    page_ = std::make_shared<PlaywrightPage>(raw_context_.new_page());
  } catch (...) {
    // A failure halfway, say in new_context after a successful launch, must not leave the browser
    // or driver behind; the caller still gets the original error.
    release();
    throw;
  }
  return {};
}

Later<void> BrowserSession::close() {
  // The adapters are dropped before closing, so they are gone even when the failure below is
  // rethrown.
  page_ = nullptr;
  context_ = nullptr;
  if (const auto failure = playwright::close_all(raw_context_, browser_, pw_)) {
    std::rethrow_exception(failure);
  }
  return {};
}

Later<agent::PagePtr> BrowserSession::new_page() {
  if (!raw_context_) throw RuntimeError("BrowserSession not started");
  // The page belongs to the caller; page_ keeps pointing at the one opened by start().
  return agent::PagePtr(std::make_shared<PlaywrightPage>(raw_context_.new_page()));
}

// ---- tools ----------------------------------------------------------------------------------

namespace {

// A tool's parameters, bound as keyword arguments are: a map holding only known names.
void bind_params(const Json& params, std::string_view tool,
                 std::initializer_list<std::string_view> known) {
  if (!params.is_object()) raise_kind_error("params", "dict", params);
  for (auto it = params.begin(); it != params.end(); ++it) {
    bool ok = false;
    for (std::string_view name : known) ok = ok || it.key() == name;
    if (!ok) {
      throw TypeError(std::string(tool) + "() got an unexpected keyword argument '" + it.key() +
                      "'");
    }
  }
}

const std::string& required_text(const Json& params, std::string_view tool, const char* name) {
  const auto it = params.find(name);
  if (it == params.end()) {
    throw TypeError(std::string(tool) + "() missing 1 required keyword-only argument: '" + name +
                    "'");
  }
  return require_text(*it, name);
}

agent::PagePtr page_of(const agent::SessionPtr& session, std::string_view tool) {
  if (!session) throw RuntimeError(std::string(tool) + ": no session");
  // The first candidate that is present and not null wins. All three are asked before the loop
  // begins, since the list is built up front.
  for (const auto& page :
       {session->page(), session->agent_current_page(), session->current_page()}) {
    if (page && *page) return *page;
  }
  throw RuntimeError(std::string(tool) + ": the session has no page");
}

}  // namespace

Later<Json> go_to_url(const agent::SessionPtr& session, const Json& params) {
  // An unknown name throws here, at the call, while a missing "url" or a wrong type shows up only
  // when the answer is run.
  bind_params(params, "go_to_url", {"url", "wait_until"});
  // A deferred task runs on the thread that asks for its result, and not at all if nobody does.
  // Session and params are captured by value because the caller's references may be gone by then.
  return std::async(std::launch::deferred, [session, params]() -> Json {
    const std::string url = required_text(params, "go_to_url", "url");
    const std::string wait_until =
        require_text(value_or(params, "wait_until", "load"), "wait_until");
    // Turns away addresses such as "about:blank" before the page is touched.
    if (!utils::is_web_url(url)) {
      throw ValueError("go_to_url: not an http or https address: " + repr_form(Json(url)));
    }
    const agent::PagePtr page = page_of(session, "go_to_url");
    agent::run_to_completion(page->goto_url(url, wait_until));
    // Read from the page after navigation, so a redirect shows the address reached rather than the
    // one requested.
    return Json{{"url", page->url()}, {"title", agent::run_to_completion(page->title())}};
  });
}

Later<Json> evaluate(const agent::SessionPtr& session, const Json& params) {
  bind_params(params, "evaluate", {"script"});
  return std::async(std::launch::deferred, [session, params]() -> Json {
    const std::string script = required_text(params, "evaluate", "script");
    // The script's value is handed back as it is, without the wrapping map that go_to_url builds.
    return agent::run_to_completion(page_of(session, "evaluate")->evaluate(script));
  });
}

namespace {

// The profile is copied, so the pointer need not outlive the call; null gives a session without a
// profile.
agent::SessionPtr make_session(const LoginProfile* profile) {
  return std::make_shared<BrowserSession>(profile != nullptr ? std::optional<LoginProfile>(*profile)
                                                             : std::nullopt);
}

const agent::SessionClassExport kClasses[] = {{agent::kSessionClassName, &make_session}};
const agent::ToolExport kTools[] = {{"go_to_url", &go_to_url}, {"evaluate", &evaluate}};
// Holds pointers into the two arrays above, with their lengths taken from the arrays, so a new
// tool needs only a new row in kTools.
const agent::LibraryExports kExports{kClasses, std::size(kClasses), kTools, std::size(kTools)};

}  // namespace
}  // namespace gleanstack::browser::agent_browser

// C linkage keeps the symbol name unmangled, so it can be looked up by that name. The result
// points to static data that the caller must not free.
extern "C" const gleanstack::browser::agent::LibraryExports* gleanstack_agent_browser_library() {
  return &gleanstack::browser::agent_browser::kExports;
}
