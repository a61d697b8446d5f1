/*
 * Runs one Chromium context with one page through the Playwright client. The constructor only
 * checks and stores options; start brings up the driver process, the browser or persistent
 * context, and then the page, and close takes them down again. Operations on the page call ensure
 * first, so they throw while no page is held. Clicking, typing, scrolling, scripts and selector
 * waits go to the frame chosen by target, which select_frame steers through frame_, while
 * navigation and captures use the page itself.
 */
#include "gleanstack/browser/scripted_web_driver.h"

#include <exception>
#include <filesystem>
#include <vector>

#include "gleanstack/browser/driver_input.h"
#include "gleanstack/core/errors.h"
#include "gleanstack/core/text.h"
#include "gleanstack/core/values.h"
#include "gleanstack/logging/manager.h"

namespace gleanstack::browser {
namespace {

// A copy of an option map; none gives an empty map.
Json option_map(const Json& value, std::string_view name) {
  // start queries and iterates the stored maps without a null check, so an absent one must become
  // an empty object here.
  if (value.is_null()) return Json::object();
  return require_map(value, name);
}

// Drops an element handle in the page; a page that moved on has dropped it already.
void release(const playwright::ElementHandle& handle) {
  // Failures are dropped because select_frame also calls this while handling another exception,
  // which must reach the caller unchanged.
  try {
    handle.dispose();
  } catch (const std::exception&) {
  }
}

// Logs each JavaScript dialog that the context closes as it opens.
void log_dialog(const std::string& type, const std::string& message, bool accepted) {
  logging::get_logger().info("[ScriptedWebDriver] JavaScript dialog " +
                             std::string(accepted ? "accepted" : "dismissed") + ": type=" + type +
                             ", message=" + cut_chars(message, 200));
}

// Matches without regard to case, so "Load" gives "load"; an unknown word falls back to
// "networkidle" instead of failing.
std::string wait_until(const WaitFor& wait) {
  const std::string w = ascii_lower(wait);
  if (w == "load" || w == "domcontentloaded" || w == "networkidle" || w == "commit") return w;
  return "networkidle";
}

}  // namespace

// Both maps are checked here, so a wrongly shaped option fails at construction, before a process
// is started.
ScriptedWebDriver::ScriptedWebDriver(ScriptedWebDriverOptions options)
    : headless_(options.headless),
      executable_path_(std::move(options.executable_path)),
      launch_options_(option_map(options.launch_options, "launch_options")),
      context_options_(option_map(options.context_options, "context_options")),
      driver_options_(std::move(options.driver)) {}

ScriptedWebDriver::~ScriptedWebDriver() {
  // close rethrows what went wrong, and an exception leaving a destructor would end the program.
  try {
    close();
  } catch (...) {
    // Destruction releases what it can; the driver process is reaped below in any case.
  }
  pw_.reset();
}

pid_t ScriptedWebDriver::driver_pid() const { return pw_ ? pw_->connection()->driver_pid() : -1; }

std::string ScriptedWebDriver::driver_temp_dir() const {
  return pw_ ? pw_->connection()->driver_temp_dir() : std::string();
}

void ScriptedWebDriver::start(const std::optional<LoginProfile>& profile) {
  // Each handle goes into its member as soon as it exists, so if a later step throws, close or the
  // destructor can still release the earlier ones.
  pw_ = playwright::Playwright::start(driver_options_);

  Json launch = launch_options_;
  // Explicit launch options win over the separate headless and executable path settings.
  if (!launch.contains("headless")) launch["headless"] = headless_;
  if (executable_path_ && !executable_path_->empty() && !launch.contains("executable_path")) {
    launch["executable_path"] = *executable_path_;
  }

  if (profile && profile->kind == "chrome_profile") {
    if (profile->user_data_dir.empty() || profile->profile_dir.empty()) {
      throw ValueError("chrome_profile 需要 user_data_dir + profile_dir");
    }
    // The browser is given the profile's own folder: "/data" and "Default" become "/data/Default".
    const std::string path =
        (std::filesystem::path(profile->user_data_dir) / profile->profile_dir).string();
    Json merged = launch;
    for (auto it = context_options_.begin(); it != context_options_.end(); ++it) {
      // A persistent context takes launch and context options in one call, so a key in both maps
      // has no clear winner and is refused. "headless" is in the launch map by now, so context
      // options that name it clash too.
      if (merged.contains(it.key())) {
        throw TypeError("launch_persistent_context() got multiple values for keyword argument '" +
                        it.key() + "'");
      }
      merged[it.key()] = it.value();
    }
    context_ = pw_->chromium().launch_persistent_context(path, merged);
    context_.close_dialogs(log_dialog);
    browser_ = context_.browser();
    page_ = context_.new_page();
    frame_ = {};
    return;
  }

  browser_ = pw_->chromium().launch(launch);
  context_ = browser_.new_context(context_options_);
  // Set before the page is opened, so that its dialogs are covered from the start.
  context_.close_dialogs(log_dialog);
  page_ = context_.new_page();
  frame_ = {};
  // Comes last because set_cookies calls ensure and reads the current address, and both need the
  // page.
  if (profile && profile->kind == "cookie_jar" && truthy(profile->cookies)) {
    set_cookies(profile->cookies);
  }
}

void ScriptedWebDriver::close() {
  // The failure is held back until page_ and frame_ are cleared, so even a close that throws
  // leaves is_running false.
  const std::exception_ptr failure = playwright::close_all(context_, browser_, pw_);
  page_ = {};
  frame_ = {};
  if (failure) std::rethrow_exception(failure);
}

std::optional<bool> ScriptedWebDriver::is_running() const {
  // The state is always known here, so the optional is never empty.
  return static_cast<bool>(context_) && static_cast<bool>(page_);
}

void ScriptedWebDriver::ensure() const {
  if (!context_ || !page_) throw RuntimeError("ScriptedWebDriver not started");
}

playwright::Frame ScriptedWebDriver::target() const {
  // Internal callers run ensure first; only a direct call from outside can get the empty frame.
  if (frame_) return frame_;
  if (page_) return page_.main_frame();
  return {};
}

void ScriptedWebDriver::goto_url(const std::string& url, const WaitFor& wait) {
  ensure();
  page_.goto_url(url, wait_until(wait));
}

std::string ScriptedWebDriver::current_url() {
  ensure();
  return page_.url();
}

TreeCapture ScriptedWebDriver::get_tree_capture(const CaptureOptions& options) {
  ensure();
  Json capture = Json::object();
  // Room for every key up front: a growing map copies the values it holds.
  capture.get_ref<Json::object_t&>().reserve(6);
  std::string title;
  if (options.html) {
    // Asking for the HTML brings the title in the same call. Without it the "html" key is still
    // present as null, whereas "screenshot_png" is missing entirely when no screenshot was
    // requested.
    auto [page_title, html] = page_.title_and_content();
    title = std::move(page_title);
    capture["html"] = std::move(html);
  } else {
    title = page_.title();
    capture["html"] = nullptr;
  }
  capture["dom_serialized"] = nullptr;
  capture["url"] = page_.url();
  capture["title"] = title;
  if (options.screenshot) {
    std::string png;
    // Only a TypeError leads to the second attempt; other failures go to the caller, and so does
    // an error from the retry.
    try {
      png = page_.screenshot(true);
    } catch (const TypeError&) {
      png = page_.screenshot(false);
    }
    // Stored as binary because PNG data is not valid UTF-8 and could not be serialized as a JSON
    // string.
    capture["screenshot_png"] = Json::binary(std::vector<std::uint8_t>(png.begin(), png.end()));
  }
  return capture;
}

void ScriptedWebDriver::click(const std::optional<std::string>& selector,
                              const std::optional<std::string>& xpath) {
  ensure();
  const playwright::Frame t = target();
  // The XPath wins when both are given, and an empty string counts as not given. The prefix names
  // Playwright's XPath engine, so "//a" is sent as "xpath=//a".
  if (xpath && !xpath->empty()) {
    t.locator("xpath=" + *xpath).click();
  } else if (selector && !selector->empty()) {
    t.click(*selector);
  } else {
    throw ValueError("click 需要 selector 或 xpath");
  }
}

void ScriptedWebDriver::input(const std::string& selector, const std::string& text, bool clear) {
  ensure();
  const playwright::Frame t = target();
  // fill replaces what the field holds; the other path focuses the field with a click and types
  // into it without clearing.
  if (clear) {
    t.fill(selector, text);
  } else {
    t.click(selector);
    t.type(selector, text);
  }
}

void ScriptedWebDriver::scroll(const Json& to) {
  ensure();
  const playwright::Frame t = target();
  // Parsed before any script runs, so a target that is refused leaves the page where it was.
  const ScrollTarget where = parse_scroll_target(to, "未知的 scroll 目标: ");
  switch (where.kind) {
    case ScrollTarget::Kind::kPoint:
      t.evaluate("window.scrollTo(" + std::to_string(where.x) + ", " + std::to_string(where.y) +
                 ");");
      return;
    case ScrollTarget::Kind::kEnd:
      t.evaluate("window.scrollTo(0, document.body.scrollHeight);");
      return;
    case ScrollTarget::Kind::kTop:
      t.evaluate("window.scrollTo(0, 0);");
      return;
  }
}

// Null returns to the main frame, a number picks from the page's frame list, and a string finds an
// iframe by CSS in the page, not in the frame bound now. frame_ changes only on success, so a
// failed choice keeps the earlier binding.
void ScriptedWebDriver::select_frame(const Json& selector) {
  ensure();
  if (selector.is_null()) {
    frame_ = {};
    return;
  }
  if (selector.is_boolean() || selector.is_number_integer()) {
    // Booleans count as 1 and 0. An unsigned value beyond the signed range turns negative in the
    // cast and is then caught by the range check.
    const std::int64_t index = selector.is_boolean() ? (selector.get<bool>() ? 1 : 0)
                               : selector.is_number_unsigned()
                                   ? static_cast<std::int64_t>(selector.get<std::uint64_t>())
                                   : selector.get<std::int64_t>();
    const std::vector<playwright::Frame> frames = page_.frames();
    if (index < 0 || index >= static_cast<std::int64_t>(frames.size())) {
      throw RuntimeError("未找到 index=" + std::to_string(index) + " 的 frame");
    }
    frame_ = frames[static_cast<std::size_t>(index)];
    return;
  }
  if (selector.is_string()) {
    const std::string& css = selector.get_ref<const std::string&>();
    const playwright::ElementHandle handle = page_.locator(css).element_handle();
    if (!handle) throw RuntimeError("未找到 iframe: " + css);
    playwright::Frame frame;
    // The handle must be dropped whether or not content_frame throws, so the frame is declared
    // outside the try block to outlive it.
    try {
      frame = handle.content_frame();
    } catch (...) {
      release(handle);
      throw;
    }
    release(handle);
    if (!frame) throw RuntimeError("元素非 iframe 或未就绪: " + css);
    frame_ = frame;
    return;
  }
  throw ValueError("select_frame 仅支持 int 索引、CSS 选择器或 None");
}

Json ScriptedWebDriver::eval_js(const std::string& script) {
  ensure();
  return target().evaluate(script);
}

bool ScriptedWebDriver::wait_for_selector(const std::string& selector, std::int64_t timeout_ms) {
  ensure();
  const playwright::Frame t = target();
  // A timeout and any other standard exception from the wait both give false. ensure stays outside
  // the try block, so a driver that was not started still throws.
  try {
    t.wait_for_selector(selector, static_cast<double>(timeout_ms));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace gleanstack::browser
