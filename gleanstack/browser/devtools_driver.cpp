/*
 * Drives one browser tab over the DevTools protocol: start opens and prepares it, goto_url loads a
 * page, get_tree_capture gathers its state and close gives it up. The page methods call ensure()
 * first, and they read the page mostly by evaluating JavaScript through eval_js. Preparation and
 * capture are best effort: their steps have try blocks of their own, so a failed one costs only
 * its own result.
 */
#include "gleanstack/browser/devtools_driver.h"

#include <chrono>
#include <filesystem>

#include "gleanstack/browser/builtin_scripts.h"
#include "gleanstack/browser/page_height.h"
#include "gleanstack/core/errors.h"
#include "gleanstack/core/interrupt.h"
#include "gleanstack/core/text.h"
#include "gleanstack/core/values.h"
#include "gleanstack/logging/manager.h"
#include "gleanstack/utils/script_library.h"

namespace gleanstack::browser {
namespace {

// Closes a JavaScript dialog as it opens, as Playwright does when no one listens: a
// "beforeunload" dialog is accepted (the page may go), every other one dismissed. A dialog
// left open would hold every later command of the tab.
void close_dialog(cdp::Tab& tab, const Json& params) {
  const std::string type = text_form(value_or(params, "type", ""));
  const bool accept = type == "beforeunload";
  logging::get_logger().info(
      "[DevtoolsDriver] JavaScript dialog " + std::string(accept ? "accepted" : "dismissed") +
      ": type=" + type + ", message=" + cut_chars(text_form(value_or(params, "message", "")), 200));
  // Event handlers run on the thread that reads the connection. Waiting for the reply here would
  // block the very thread that has to read it, so the command is only sent.
  tab.send_method("Page.handleJavaScriptDialog", Json{{"accept", accept}});
}

}  // namespace

std::string js_dir() { return (utils::package_root() / "browser" / "js_scripts").string(); }

// Only a missing file selects the built-in copy; other errors from load_js reach the caller.
std::string load_script_or_builtin(const std::string& path, std::string_view builtin) {
  try {
    return utils::load_js(path);
  } catch (const FileNotFoundError&) {
    return std::string(builtin);
  }
}

std::string load_light_dom_script() {
  return load_script_or_builtin((std::filesystem::path(js_dir()) / "light_dom.js").string(),
                                builtin::light_dom);
}

std::string load_probe_repeated_nodes_script() {
  return load_script_or_builtin(
      (std::filesystem::path(js_dir()) / "probe_repeated_nodes.js").string(),
      builtin::probe_repeated_nodes);
}

std::string load_probe_ecom_products_script() {
  return load_script_or_builtin(
      (std::filesystem::path(js_dir()) / "probe_ecom_products.js").string(),
      builtin::probe_ecom_products);
}

// Read once during static initialization, so a script file edited later does not change the text
// that get_tree_capture evaluates.
std::string LIGHT_DOM_SCRIPT = load_light_dom_script();
std::string PROBE_REPEATED_NODES_SCRIPT = load_probe_repeated_nodes_script();
std::string PROBE_ECOM_PRODUCTS_SCRIPT = load_probe_ecom_products_script();

DevtoolsDriver::DevtoolsDriver(std::string endpoint, std::vector<std::string> launch_args,
                               DevtoolsDriverOptions options)
    : endpoint_(std::move(endpoint)),
      launch_args_(std::move(launch_args)),
      options_(std::move(options)) {
  while (!endpoint_.empty() && endpoint_.back() == '/') endpoint_.pop_back();
}

DevtoolsDriver::~DevtoolsDriver() {
  try {
    close();
  } catch (...) {
    // An interrupt arriving during teardown must not escape a destructor.
  }
}

void DevtoolsDriver::ensure() const {
  if (!started_ || !tab_) throw RuntimeError("DevtoolsDriver not started");
}

std::optional<bool> DevtoolsDriver::is_running() const { return started_ && tab_ != nullptr; }

void DevtoolsDriver::start(const std::optional<LoginProfile>& profile) {
  if (started_) return;
  browser_ = std::make_shared<cdp::Browser>(endpoint_, options_.client);
  tab_ = browser_->new_tab();
  cdp::Tab* tab = tab_.get();  // the handler runs only while the tab's connection lives
  // Registered before the connection opens, so that no dialog event can arrive without a handler.
  tab_->on_event("Page.javascriptDialogOpening",
                 [tab](const Json& params) { close_dialog(*tab, params); });
  tab_->start();
  // Each domain has its own try, so one that is refused does not keep the others off. The browser
  // reports dialogs only after Page.enable.
  for (const char* domain : {"Page", "Runtime", "DOM", "Network"}) {
    try {
      tab_->call_method(std::string(domain) + ".enable");
    } catch (const std::exception&) {
    }
  }
  // Set before the cookies, so calls guarded by ensure() work from here on. A failure to set
  // cookies is swallowed and the driver still counts as started.
  started_ = true;
  if (profile && profile->kind == "cookie_jar" && truthy(profile->cookies)) {
    try {
      set_cookies(profile->cookies);
    } catch (const std::exception&) {
    }
  }
}

void DevtoolsDriver::close() {
  if (!started_) return;
  // Its destructor clears the state on every way out, including an exception the catch below does
  // not match. tab_ and browser_ must live until then, as stop and close_tab use them.
  struct Reset {
    DevtoolsDriver& driver;
    ~Reset() {
      driver.tab_.reset();
      driver.browser_.reset();
      driver.started_ = false;
    }
  } reset{*this};
  try {
    if (tab_) {
      tab_->stop();
      browser_->close_tab(*tab_);
    }
  } catch (const std::exception&) {
  }
}

void DevtoolsDriver::goto_url(const std::string& url, const WaitFor& /*wait*/) {
  ensure();
  Json answer;
  try {
    answer = tab_->call_method("Page.navigate", Json{{"url", url}});
  } catch (const std::exception& e) {
    throw RuntimeError(std::string("CDP navigate 失败: ") + e.what());
  }
  // A page the browser could not load (an unreachable host, a refused connection) is no page.
  const Json error_text = value_or(answer, "errorText", "");
  if (truthy(error_text)) {
    throw RuntimeError("CDP navigate 失败: " + text_form(error_text) + " at " + url);
  }
  // Running out of time is not an error: the loop ends and the method returns normally with
  // whatever has loaded. A failed evaluation counts as not ready and is tried again after
  // ready_poll.
  const auto deadline = std::chrono::steady_clock::now() + options_.ready_timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      const Json state = eval_js("document.readyState");
      if (state.is_string() && state.get_ref<const std::string&>() == "complete") break;
    } catch (const std::exception&) {
    }
    sleep_ms(static_cast<double>(options_.ready_poll.count()));
  }
  // This is the requested address; after a redirect current_url() answers a different one.
  last_url_ = url;
}

std::string DevtoolsDriver::current_url() {
  ensure();
  try {
    const Json href = eval_js("location.href");
    if (href.is_string()) return href.get<std::string>();
  } catch (const std::exception&) {
  }
  return "";
}

// Failed parts show in different ways: html and dom_serialized stay null, url and title become
// empty strings, while screenshot_png and scroll_height are left out.
TreeCapture DevtoolsDriver::get_tree_capture(const CaptureOptions& options) {
  ensure();
  Json html = nullptr;
  if (options.html) {
    try {
      html = eval_js("document.documentElement.outerHTML");
    } catch (const std::exception&) {
    }
  }
  Json title = nullptr;
  try {
    title = eval_js("document.title");
  } catch (const std::exception&) {
  }
  Json dom = nullptr;
  if (options.dom) {
    try {
      dom = eval_js(LIGHT_DOM_SCRIPT);
    } catch (const std::exception&) {
    }
  }

  std::int64_t count = 0;
  if (dom.is_object()) {
    const auto nodes = dom.find("nodes");
    if (nodes != dom.end() && nodes->is_array()) count = static_cast<std::int64_t>(nodes->size());
  }

  // At most seven keys are written below, so the 8 reserved places suffice.
  TreeCapture capture = Json::object();
  // Room for every key up front: a growing map copies the values it holds.
  capture.get_ref<Json::object_t&>().reserve(8);
  capture["html"] = std::move(html);
  capture["dom_serialized"] = std::move(dom);
  capture["url"] = current_url();
  capture["title"] = truthy(title) ? std::move(title) : Json("");

  if (options.screenshot) {
    try {
      const Json shot = tab_->call_method("Page.captureScreenshot",
                                          Json{{"format", "png"}, {"fromSurface", true}});
      // The protocol sends image data as base64 text, and it is stored in that form.
      capture["screenshot_png"] = value_or(shot, "data", nullptr);
    } catch (const std::exception&) {
    }
  }

  try {
    const Json height = eval_js(std::string(kPageHeightScript));
    if (height.is_number() || height.is_boolean()) capture["scroll_height"] = to_int(height);
  } catch (const std::exception&) {
  }

  // Zero means that the DOM was not asked for, failed or held no nodes; the page's own element
  // count then stands in. With 120 serialized nodes this query is skipped and total_nodes is 120.
  if (count == 0) {
    try {
      const Json answer = eval_js("document.querySelectorAll('*').length");
      count = truthy(answer) ? to_int(answer) : 0;
    } catch (const std::exception&) {
      count = 0;
    }
  }
  capture["total_nodes"] = std::max<std::int64_t>(count, 0);
  return capture;
}

}  // namespace gleanstack::browser
