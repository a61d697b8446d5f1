// One table of behaviours, run against every browser driver on real Chromium. A behaviour
// observes a driver through the common interface and names what it saw; the table holds one
// expected outcome per observation for all drivers, and where a driver's own rules fix
// another outcome, the row declares that driver's outcome under `differs`.
//
// A driver joins the table with one DriverRow: how to get a started session on a blank page
// without cookies, and how to make a new unstarted driver.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gleanstack/browser/agent_browser.h"
#include "gleanstack/browser/agentic_web_driver.h"
#include "gleanstack/browser/devtools_driver.h"
#include "gleanstack/browser/scripted_web_driver.h"
#include "gleanstack/core/errors.h"
#include "gleanstack/core/warnings.h"
#include "tests/support/chromium.h"
#include "tests/support/http_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/paths.h"
#include "tests/support/ports.h"
#include "tests/support/temp_dir.h"

namespace gleanstack::browser {
namespace {

using playwright::PlaywrightError;
using playwright::PlaywrightTimeoutError;

// ---- the server both drivers open ---------------------------------------------------------

// Holds requests back while it is shut, each for at most a given time.
class Gate {
 public:
  void shut() {
    std::lock_guard lock(mutex_);
    shut_ = true;
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      shut_ = false;
    }
    opened_.notify_all();
  }
  void pass(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    opened_.wait_for(lock, limit, [this] { return !shut_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool shut_ = false;
};

// The image that holds the load event of conformance/slow.html back.
Gate& image_gate() {
  static Gate gate;
  return gate;
}

gleanstack::testing::TestServer& server() {
  static gleanstack::testing::TestServer srv;
  static const bool started = [] {
    srv.server().Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/conformance/page.html");
    });
    // A chain of pages, each with a real link to the next one.
    srv.server().Get("/chain", [](const httplib::Request& req, httplib::Response& res) {
      const int n = req.has_param("n") ? std::stoi(req.get_param_value("n")) : 0;
      const std::string k = std::to_string(n);
      res.set_content("<!doctype html><html><head><title>Chain " + k +
                          "</title></head><body><h1 id=\"page-" + k + "\">Page " + k +
                          "</h1><a id=\"next\" href=\"/chain?n=" + std::to_string(n + 1) +
                          "\">Next</a></body></html>",
                      "text/html");
    });
    srv.server().Get("/slow-image", [](const httplib::Request&, httplib::Response& res) {
      image_gate().pass(std::chrono::seconds(5));
      res.set_header("Cache-Control", "no-store");
      res.set_content("GIF89a", "image/gif");
    });
    srv.start();
    return true;
  }();
  (void)started;
  return srv;
}

std::string page_url() { return server().url("/conformance/page.html"); }

// An address on 127.0.0.1 where nothing listens: a port just bound and let go.
std::string refused_url() {
  return "http://127.0.0.1:" + std::to_string(gleanstack::testing::free_loopback_port()) + "/";
}

// The log lines about JavaScript dialogs.
Json dialog_lines(const gleanstack::testing::LogCapture& logs) {
  Json out = Json::array();
  for (const std::string& text : logs.texts()) {
    if (text.find("] JavaScript dialog ") != std::string::npos) out.push_back(text);
  }
  return out;
}

// ---- the drivers --------------------------------------------------------------------------

// What a behaviour runs against.
struct Env {
  BrowserAdapter& driver;  // started, on a blank page, without cookies
  // A new driver of the same kind, not started; the behaviour starts and closes it.
  std::function<std::unique_ptr<BrowserAdapter>()> make;
};

struct DriverRow {
  std::string name;  // the driver's class name
  // Skips (or, under CI, fails) the test when the driver cannot run here.
  std::function<void()> require;
  // A started session for one test, released when the returned handle goes away.
  std::function<std::shared_ptr<BrowserAdapter>()> session;
  std::function<std::unique_ptr<BrowserAdapter>()> make;
};

ScriptedWebDriverOptions scripted_options() {
  ScriptedWebDriverOptions o;
  // Elements that never come cost this wait; a click that loads a page on a busy machine fits.
  o.driver.default_timeout_ms = 6000;
  return o;
}

// One started Playwright driver for the whole program; each test gets it back on a blank page,
// without cookies and without a bound frame.
class ScriptedSession : public ::testing::Environment {
 public:
  static ScriptedSession* instance;
  std::shared_ptr<BrowserAdapter> acquire() {
    if (!driver_) {
      driver_ = std::make_shared<ScriptedWebDriver>(scripted_options());
      driver_->start();
    }
    driver_->select_frame(nullptr);
    driver_->context().clear_cookies();
    // The error page of a failed navigation may still be on its way and interrupt this one.
    for (int attempt = 1;; ++attempt) {
      try {
        driver_->goto_url("about:blank", "load");
        break;
      } catch (const PlaywrightError&) {
        if (attempt == 5) throw;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    }
    return driver_;
  }
  void TearDown() override {
    if (driver_) driver_->close();
    driver_.reset();
  }

 private:
  std::shared_ptr<ScriptedWebDriver> driver_;
};
ScriptedSession* ScriptedSession::instance = nullptr;

// A driver over the package's agent session library, with the short waits and with cookies from
// a name-to-value map set for the test server's host.
std::unique_ptr<AgenticWebDriver> make_agentic() {
  return std::make_unique<AgenticWebDriver>(
      [](const std::optional<LoginProfile>& profile) {
        agent_browser::BrowserSessionOptions o;
        o.driver.default_timeout_ms = 6000;
        return std::make_shared<agent_browser::BrowserSession>(profile, o);
      },
      AgenticWebDriverOptions{.default_cookie_domain = "127.0.0.1"});
}

// One started agentic driver for the whole program, handed out as the Playwright one is.
class AgenticSession : public ::testing::Environment {
 public:
  static AgenticSession* instance;
  std::shared_ptr<BrowserAdapter> acquire() {
    if (!driver_) {
      driver_ = make_agentic();
      driver_->start();
    }
    std::dynamic_pointer_cast<agent_browser::BrowserSession>(driver_->agent_session())
        ->browser_context()
        .clear_cookies();
    for (int attempt = 1;; ++attempt) {
      try {
        driver_->goto_url("about:blank", "load");
        break;
      } catch (const PlaywrightError&) {
        if (attempt == 5) throw;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    }
    return std::shared_ptr<BrowserAdapter>(driver_.get(), [](BrowserAdapter*) {});
  }
  void TearDown() override {
    if (driver_) driver_->close();
    driver_.reset();
  }

 private:
  std::unique_ptr<AgenticWebDriver> driver_;
};
AgenticSession* AgenticSession::instance = nullptr;

void require_chromium() {
  if (gleanstack::testing::chromium_path().empty()) {
    if (gleanstack::testing::in_ci()) FAIL() << "chromium is not installed";
    GTEST_SKIP() << "chromium is not installed";
  }
}

void require_playwright() {
  require_chromium();
  if (playwright::PlaywrightOptions::default_node_path().empty()) {
    if (gleanstack::testing::in_ci()) FAIL() << "node was not found at configure time";
    GTEST_SKIP() << "node was not found at configure time";
  }
}

const std::vector<DriverRow>& driver_rows() {
  static const std::vector<DriverRow> rows = {
      {.name = "DevtoolsDriver",
       .require = require_chromium,
       .session =
           [] {
             // A fresh tab of the shared browser.
             auto d = std::shared_ptr<DevtoolsDriver>(
                 new DevtoolsDriver(gleanstack::testing::shared_chromium().endpoint()),
                 [](DevtoolsDriver* p) {
                   p->close();
                   delete p;
                 });
             d->start();
             d->tab()->call_method("Network.clearBrowserCookies");
             return std::static_pointer_cast<BrowserAdapter>(d);
           },
       .make =
           [] {
             return std::unique_ptr<BrowserAdapter>(
                 new DevtoolsDriver(gleanstack::testing::shared_chromium().endpoint()));
           }},
      {.name = "ScriptedWebDriver",
       .require = require_playwright,
       .session = [] { return ScriptedSession::instance->acquire(); },
       .make =
           [] {
             return std::unique_ptr<BrowserAdapter>(new ScriptedWebDriver(scripted_options()));
           }},
      {.name = "AgenticWebDriver",
       .require = require_playwright,
       .session = [] { return AgenticSession::instance->acquire(); },
       .make = [] { return std::unique_ptr<BrowserAdapter>(make_agentic()); }},
  };
  return rows;
}

// ---- observing ----------------------------------------------------------------------------

std::string error_kind(const std::exception& e) {
  if (dynamic_cast<const PlaywrightTimeoutError*>(&e)) return "PlaywrightTimeoutError";
  if (dynamic_cast<const PlaywrightError*>(&e)) return "PlaywrightError";
  if (dynamic_cast<const NotImplementedError*>(&e)) return "NotImplementedError";
  if (dynamic_cast<const RuntimeError*>(&e)) return "RuntimeError";
  if (dynamic_cast<const AttributeError*>(&e)) return "AttributeError";
  if (dynamic_cast<const TypeError*>(&e)) return "TypeError";
  if (dynamic_cast<const ValueError*>(&e)) return "ValueError";
  return "other";
}

// What a call did: "ok" for a call that returned nothing, its value, or
// {"raises": <error kind>, "message": <text>}.
template <typename Fn>
Json outcome(Fn&& fn) {
  try {
    if constexpr (std::is_void_v<decltype(fn())>) {
      fn();
      return "ok";
    } else {
      return Json(fn());
    }
  } catch (const std::exception& e) {
    return Json{{"raises", error_kind(e)}, {"message", e.what()}};
  }
}

// What is_running() tells: true, false, or none from a driver that does not tell.
Json running(const BrowserAdapter& d) {
  const std::optional<bool> r = d.is_running();
  return r ? Json(*r) : Json(nullptr);
}

Json raises(const std::string& kind, const std::string& message) {
  return Json{{"raises", kind}, {"message", message}};
}
// An error whose message contains `part`.
Json raises_with(const std::string& kind, const std::string& part) {
  return Json{{"raises", kind}, {"message~", part}};
}

// Collects user warnings while it lives.
class WarningCapture {
 public:
  WarningCapture() {
    previous_ = set_warning_handler([this](const std::string& text) {
      std::lock_guard lock(mutex_);
      texts_.push_back(text);
    });
  }
  ~WarningCapture() { set_warning_handler(previous_); }
  Json texts() const {
    std::lock_guard lock(mutex_);
    return Json(texts_);
  }

 private:
  WarningHandler previous_;
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
};

Json keys_of(const Json& map) {
  Json out = Json::array();
  for (auto it = map.begin(); it != map.end(); ++it) out.push_back(it.key());
  return out;
}

// Whole cookie maps by name, names in order (the browser lists cookies in no fixed order).
Json keyed_by_name(const Json& cookies) {
  std::map<std::string, Json> sorted;
  for (const Json& c : cookies) sorted[c["name"].get<std::string>()] = c;
  Json out = Json::object();
  for (auto& [name, cookie] : sorted) out[name] = std::move(cookie);
  return out;
}

// The cookies of the driver by name: {"name": {"value", "domain", "path"}}.
Json cookies_by_name(BrowserAdapter& d) {
  Json out = keyed_by_name(d.export_cookies());
  for (auto& c : out) c = Json{{"value", c["value"]}, {"domain", c["domain"]}, {"path", c["path"]}};
  return out;
}

// Expected texts may name the driver ("{driver}") and the server's root ("{server}").
Json substitute(const Json& expected, const std::string& driver) {
  if (expected.is_string()) {
    std::string text = expected.get<std::string>();
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"{driver}", driver},
                                     {"{server}", server().url("")}}) {
      for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
        text.replace(at, key.size(), value);
        at += value.size();
      }
    }
    return text;
  }
  if (expected.is_array() || expected.is_object()) {
    Json out = expected;
    for (auto& item : out) item = substitute(item, driver);
    return out;
  }
  return expected;
}

// Whether `observed` is what `expected` describes: equal, or for maps, the same keys with
// matching values, where an expected key ending in "~" wants the text under the key without
// it to contain the expected text.
bool matches(const Json& observed, const Json& expected) {
  if (!expected.is_object() || !observed.is_object()) return observed == expected;
  if (observed.size() != expected.size()) return false;
  for (auto it = expected.begin(); it != expected.end(); ++it) {
    const std::string& key = it.key();
    if (key.ends_with("~")) {
      const auto value = observed.find(key.substr(0, key.size() - 1));
      if (value == observed.end() || !value->is_string() || !it->is_string() ||
          value->get<std::string>().find(it->get<std::string>()) == std::string::npos) {
        return false;
      }
    } else {
      const auto value = observed.find(key);
      if (value == observed.end() || !matches(*value, *it)) return false;
    }
  }
  return true;
}

// ---- the table ----------------------------------------------------------------------------

struct Behaviour {
  std::string name;
  // Observations by name.
  std::function<Json(Env&)> run;
  // The outcome of every observation, for all drivers.
  Json expected;
  // Driver name -> observations whose outcome that driver's rules fix otherwise.
  std::map<std::string, Json> differs;
};

const Json kNotStarted = raises("RuntimeError", "{driver} not started");

const std::vector<Behaviour>& behaviours() {
  static const std::vector<Behaviour> table = {
      {.name = "OperationsBeforeStartRaise",
       .run =
           [](Env& env) {
             auto d = env.make();
             BrowserAdapter& b = *d;
             return Json{
                 {"is_running", outcome([&] { return running(b); })},
                 {"close", outcome([&] { b.close(); })},
                 {"goto", outcome([&] { b.goto_url(page_url()); })},
                 {"current_url", outcome([&] { return b.current_url(); })},
                 {"get_tree_capture", outcome([&] { return b.get_tree_capture(); })},
                 {"click", outcome([&] { b.click("a"); })},
                 {"click()", outcome([&] { b.click(); })},
                 {"input", outcome([&] { b.input("#q", "x"); })},
                 {"scroll", outcome([&] { b.scroll("sideways"); })},
                 {"wait_for_selector", outcome([&] { return b.wait_for_selector("a", 0); })},
                 {"set_cookies({})", outcome([&] { b.set_cookies(Json::object()); })},
                 {"export_cookies", outcome([&] { return b.export_cookies(); })},
                 {"get_cookies_sync", outcome([&] { return b.get_cookies_sync(); })},
                 {"eval_js", outcome([&] { return b.eval_js("1"); })},
                 {"select_frame(None)", outcome([&] { b.select_frame(nullptr); })},
             };
           },
       .expected = {{"is_running", false},
                    {"close", "ok"},
                    {"goto", kNotStarted},
                    {"current_url", kNotStarted},
                    {"get_tree_capture", kNotStarted},
                    {"click", kNotStarted},
                    {"click()", kNotStarted},
                    {"input", kNotStarted},
                    {"scroll", kNotStarted},
                    {"wait_for_selector", kNotStarted},
                    {"set_cookies({})", kNotStarted},
                    {"export_cookies", kNotStarted},
                    {"get_cookies_sync", kNotStarted},
                    {"eval_js", kNotStarted},
                    {"select_frame(None)", kNotStarted}},
       // Its frame selection makes no started check; the agentic driver does not tell whether
       // it runs.
       .differs = {{"DevtoolsDriver", {{"select_frame(None)", "ok"}}},
                   {"AgenticWebDriver", {{"is_running", nullptr}}}}},

      {.name = "StartCloseAndOperationsAfterClose",
       .run =
           [](Env& env) {
             auto d = env.make();
             d->start();
             Json seen = {{"running", running(*d)}, {"url", d->current_url()}};
             d->close();
             seen["running_after_close"] = running(*d);
             seen["eval_after_close"] = outcome([&] { return d->eval_js("1"); });
             seen["close_again"] = outcome([&] { d->close(); });
             return seen;
           },
       .expected = {{"running", true},
                    {"url", "about:blank"},
                    {"running_after_close", false},
                    {"eval_after_close", kNotStarted},
                    {"close_again", "ok"}},
       .differs = {{"AgenticWebDriver", {{"running", nullptr}, {"running_after_close", nullptr}}}}},

      {.name = "GotoFollowsRedirects",
       .run =
           [](Env& env) {
             env.driver.goto_url(server().url("/redirect"), "load");
             return Json{{"url", env.driver.current_url()},
                         {"title", env.driver.eval_js("document.title")}};
           },
       .expected = {{"url", "{server}conformance/page.html"}, {"title", "Conformance page"}}},

      {.name = "UnreachableAddressRaises",
       .run =
           [](Env& env) {
             const std::string url = refused_url();
             Json seen = Json::object();
             try {
               env.driver.goto_url(url, "load");
               seen["raises"] = "nothing";
             } catch (const std::exception& e) {
               const std::string text = e.what();
               seen["raises"] = error_kind(e);
               seen["names_address"] = text.find(url) != std::string::npos;
               seen["names_error"] = text.find("net::ERR_CONNECTION_REFUSED") != std::string::npos;
             }
             return seen;
           },
       .expected = {{"raises", "PlaywrightError"}, {"names_address", true}, {"names_error", true}},
       // Its errors are runtime errors ("CDP navigate 失败: ...").
       .differs = {{"DevtoolsDriver", {{"raises", "RuntimeError"}}}}},

      {.name = "GotoWaitState",
       .run =
           [](Env& env) {
             auto complete = [&] {
               return env.driver.eval_js("document.readyState") == "complete";
             };
             // The image stays away until the check (a driver that waits for the whole
             // document gets it after 5 s).
             image_gate().shut();
             env.driver.goto_url(server().url("/conformance/slow.html?commit"), "commit");
             Json seen = {{"complete_after_commit", complete()}};
             image_gate().open();
             env.driver.goto_url(server().url("/conformance/slow.html?load"), "load");
             seen["complete_after_load"] = complete();
             return seen;
           },
       .expected = {{"complete_after_commit", false}, {"complete_after_load", true}},
       // It reads no wait state and always waits for the complete document.
       .differs = {{"DevtoolsDriver", {{"complete_after_commit", true}}}}},

      {.name = "SnapshotOfThePage",
       .run =
           [](Env& env) {
             env.driver.goto_url(page_url(), "load");
             const Json full = env.driver.get_tree_capture();
             const Json bare = env.driver.get_tree_capture({.html = false, .dom = false});
             const Json shot =
                 env.driver.get_tree_capture({.html = false, .dom = false, .screenshot = true});
             std::string screenshot = "absent";
             if (shot.contains("screenshot_png")) {
               const Json& png = shot["screenshot_png"];
               if (png.is_string() && png.get<std::string>().starts_with("iVBORw0KGgo")) {
                 screenshot = "base64 text";
               } else if (png.is_binary() && png.get_binary().size() > 4 &&
                          png.get_binary()[0] == 0x89 && png.get_binary()[1] == 'P') {
                 screenshot = "bytes";
               } else {
                 screenshot = "unknown";
               }
             }
             return Json{
                 {"keys", keys_of(full)},
                 {"url", full["url"]},
                 {"title", full["title"]},
                 {"html_has_body",
                  full["html"].get<std::string>().find("Conformance body") != std::string::npos},
                 {"dom", full["dom_serialized"].is_object() ? "light DOM"
                                                            : type_name(full["dom_serialized"])},
                 {"html_when_not_asked", bare["html"]},
                 {"dom_when_not_asked", bare["dom_serialized"]},
                 {"screenshot", screenshot},
             };
           },
       .expected = {{"keys", {"html", "dom_serialized", "url", "title"}},
                    {"url", "{server}conformance/page.html"},
                    {"title", "Conformance page"},
                    {"html_has_body", true},
                    {"dom", "NoneType"},
                    {"html_when_not_asked", nullptr},
                    {"dom_when_not_asked", nullptr},
                    {"screenshot", "bytes"}},
       // Its snapshot also holds the light DOM, the page height and the node count, and its
       // screenshot is base64 text.
       .differs = {{"DevtoolsDriver",
                    {{"keys",
                      {"html", "dom_serialized", "url", "title", "scroll_height", "total_nodes"}},
                     {"dom", "light DOM"},
                     {"screenshot", "base64 text"}}}}},

      {.name = "ClickBySelectorOrXPath",
       .run =
           [](Env& env) {
             BrowserAdapter& d = env.driver;
             d.goto_url(page_url(), "load");
             d.click("#go");
             Json seen = {{"clicks", d.eval_js("window.clicks")}};
             d.click("#go", "//li[2]");  // the XPath expression wins
             seen["clicks_after_xpath"] = d.eval_js("window.clicks");
             seen["picked"] = d.eval_js("window.picked");
             seen["neither"] = outcome([&] { d.click(); });
             seen["both_empty"] = outcome([&] { d.click("", ""); });
             return seen;
           },
       .expected = {{"clicks", 1},
                    {"clicks_after_xpath", 1},
                    {"picked", "second"},
                    {"neither", raises("ValueError", "click 需要 selector 或 xpath")},
                    {"both_empty", raises("ValueError", "click 需要 selector 或 xpath")}}},

      {.name = "ClickOnAMissingElement",
       .run =
           [](Env& env) {
             env.driver.goto_url(page_url(), "load");
             return Json{{"click", outcome([&] { env.driver.click("#missing"); })}};
           },
       .expected = {{"click", raises_with("PlaywrightTimeoutError", "Timeout 6000ms exceeded.")}},
       // Its click is an in-page script on the first match: nothing matched, nothing happens.
       .differs = {{"DevtoolsDriver", {{"click", "ok"}}}}},

      {.name = "ClicksOnALinkToAnotherPageCountAsMade",
       .run =
           [](Env& env) {
             BrowserAdapter& d = env.driver;
             d.goto_url(server().url("/chain?n=0"), "load");
             // A click through the driver, and a click from a script that answers what it did
             // as JSON text, each 20 times in a row: every one loads the next page.
             const std::string script =
                 "(function(){document.querySelector('#next').click();"
                 "return JSON.stringify({clicked: true});})()";
             int n = 0;
             auto made = [&](const std::function<bool()>& click) {
               int count = 0;
               for (int i = 0; i < 20; ++i) {
                 try {
                   if (click()) ++count;
                 } catch (const std::exception&) {
                 }
                 ++n;
                 if (!d.wait_for_selector("#page-" + std::to_string(n), 30000)) break;
               }
               return count;
             };
             Json seen = Json::object();
             seen["clicks"] = made([&] {
               d.click("#next");
               return true;
             });
             seen["script_clicks"] =
                 made([&] { return d.eval_js(script) == Json("{\"clicked\":true}"); });
             seen["url"] = d.current_url();
             return seen;
           },
       .expected = {{"clicks", 20}, {"script_clicks", 20}, {"url", "{server}chain?n=40"}}},

      {.name = "InputWithAndWithoutClearing",
       .run =
           [](Env& env) {
             BrowserAdapter& d = env.driver;
             d.goto_url(page_url(), "load");
             const std::string value = "document.querySelector('#name').value";
             d.input("#name", "new");
             Json seen = {{"cleared", d.eval_js(value)}};
             d.input("#name", "er", false);
             seen["kept"] = d.eval_js(value);
             return seen;
           },
       .expected = {{"cleared", "new"}, {"kept", "newer"}},
       // It sets the value in any case.
       .differs = {{"DevtoolsDriver", {{"kept", "er"}}}}},

      {.name = "ScrollTargets",
       .run =
           [](Env& env) {
             BrowserAdapter& d = env.driver;
             d.goto_url(page_url(), "load");
             const std::string position = "[window.scrollX, window.scrollY]";
             d.scroll();
             Json seen = {{"end_moved_down", d.eval_js("window.scrollY").get<double>() > 1000}};
             d.scroll("top");
             seen["top"] = d.eval_js(position);
             d.scroll(Json{{"x", "10"}, {"y", 20.9}});
             seen["point"] = d.eval_js(position);
             d.scroll(Json::object());
             seen["empty_map"] = d.eval_js(position);
             seen["END"] = outcome([&] { d.scroll("END"); });
             seen["none"] = outcome([&] { d.scroll(nullptr); });
             seen["bad_number"] = outcome([&] { d.scroll(Json{{"x", "ten"}}); });
             return seen;
           },
       .expected = {{"end_moved_down", true},
                    {"top", {0, 0}},
                    {"point", {10, 20}},
                    {"empty_map", {0, 0}},
                    {"END", raises("ValueError", "未知的 scroll 目标: END")},
                    {"none", raises("ValueError", "未知的 scroll 目标: None")},
                    {"bad_number",
                     raises("ValueError", "invalid literal for int() with base 10: 'ten'")}},
       // Its message has no "的".
       .differs = {{"DevtoolsDriver",
                    {{"END", raises("ValueError", "未知 scroll 目标: END")},
                     {"none", raises("ValueError", "未知 scroll 目标: None")}}}}},

      {.name = "SelectFrame",
       .run =
           [](Env& env) {
             BrowserAdapter& d = env.driver;
             d.goto_url(page_url(), "load");
             const std::string marker = "window.frameMarker";
             Json seen = {{"none", outcome([&] { d.select_frame(nullptr); })}};
             seen["index"] = outcome([&] { d.select_frame(1); });
             seen["marker_after_index"] = d.eval_js(marker);
             seen["back"] = outcome([&] { d.select_frame(nullptr); });
             seen["marker_on_page"] = d.eval_js(marker);
             seen["selector"] = outcome([&] { d.select_frame("#child"); });
             seen["marker_after_selector"] = d.eval_js(marker);
             seen["snapshot_title"] = d.get_tree_capture({.html = false, .dom = false})["title"];
             outcome([&] { d.select_frame(nullptr); });
             return seen;
           },
       .expected = {{"none", "ok"},
                    {"index", "ok"},
                    {"marker_after_index", "child"},
                    {"back", "ok"},
                    {"marker_on_page", nullptr},
                    {"selector", "ok"},
                    {"marker_after_selector", "child"},
                    {"snapshot_title", "Conformance page"}},
       // It stays in the top document and refuses every frame but none.
       .differs =
           {{"DevtoolsDriver",
             {{"index", raises("NotImplementedError", "DevtoolsDriver 暂不支持 frame 切换")},
              {"marker_after_index", nullptr},
              {"selector", raises("NotImplementedError", "DevtoolsDriver 暂不支持 frame 切换")},
              {"marker_after_selector", nullptr}}},
            // It never switches: every choice, none included, is refused.
            {"AgenticWebDriver",
             {{"none", raises("ValueError", "select_frame 仅支持 int 索引或 iframe CSS 选择器")},
              {"index",
               raises("NotImplementedError",
                      "全局切换 page->frame 的语义不稳定，建议在上层使用 frame_locator。")},
              {"marker_after_index", nullptr},
              {"back", raises("ValueError", "select_frame 仅支持 int 索引或 iframe CSS 选择器")},
              {"selector",
               raises("NotImplementedError",
                      "建议在上层算子中使用 FrameLocator 执行元素操作；这里不做全局切换。")},
              {"marker_after_selector", nullptr}}}}},

      {.name = "WaitForSelector",
       .run =
           [](Env& env) {
             BrowserAdapter& d = env.driver;
             d.goto_url(page_url(), "commit");
             return Json{{"late", d.wait_for_selector("#late", 5000)},
                         {"present", d.wait_for_selector("#heading")},
                         {"present_without_time", d.wait_for_selector("#heading", 0)},
                         {"never", d.wait_for_selector("#never", 300)},
                         {"invalid", d.wait_for_selector("[[bad", 300)},
                         {"hidden", d.wait_for_selector("#hidden", 300)}};
           },
       .expected = {{"late", true},
                    {"present", true},
                    {"present_without_time", true},
                    {"never", false},
                    {"invalid", false},
                    {"hidden", false}},
       // It tests presence only (Playwright waits for a visible element), and without time it
       // does not look at all.
       .differs = {{"DevtoolsDriver", {{"hidden", true}, {"present_without_time", false}}}}},

      {.name = "EvalJsValues",
       .run =
           [](Env& env) {
             BrowserAdapter& d = env.driver;
             d.goto_url(page_url(), "load");
             Json seen = Json::object();
             for (const char* script :
                  {"1 + 1", "1.5", "'text'", "'中文 €'", "true", "null", "undefined",
                   "({a: [1, 'b', null], n: {k: false}})", "[1, undefined]",
                   "JSON.stringify({k: 'v'})", "Promise.resolve(7)",
                   "new Promise(r => setTimeout(() => r({late: 42}), 50))",
                   "document.querySelectorAll('li.item').length"}) {
               seen[script] = outcome([&] { return d.eval_js(script); });
             }
             seen["function"] =
                 outcome([&] { return d.eval_js("(function f() { return 1; })"); }).is_string()
                     ? "text"
                     : "other";
             seen["throws"] = outcome([&] { return d.eval_js("throw new Error('boom')"); });
             seen["rejects"] =
                 outcome([&] { return d.eval_js("Promise.reject(new TypeError('no'))"); });
             return seen;
           },
       .expected = {{"1 + 1", 2},
                    {"1.5", 1.5},
                    {"'text'", "text"},
                    {"'中文 €'", "中文 €"},
                    {"true", true},
                    {"null", nullptr},
                    {"undefined", nullptr},
                    {"({a: [1, 'b', null], n: {k: false}})",
                     {{"a", {1, "b", nullptr}}, {"n", {{"k", false}}}}},
                    {"[1, undefined]", {1, nullptr}},
                    {"JSON.stringify({k: 'v'})", "{\"k\":\"v\"}"},
                    {"Promise.resolve(7)", 7},
                    {"new Promise(r => setTimeout(() => r({late: 42}), 50))", {{"late", 42}}},
                    {"document.querySelectorAll('li.item').length", 2},
                    {"function", "other"},
                    {"throws", raises_with("PlaywrightError", "boom")},
                    {"rejects", raises_with("PlaywrightError", "no")}},
       // A value without a JSON form comes back as its description; script errors are
       // wrapped in its own message.
       .differs = {{"DevtoolsDriver",
                    {{"function", "text"},
                     {"throws",
                      raises_with("RuntimeError", "eval_js 失败: JS exception: Error: boom")},
                     {"rejects",
                      raises_with("RuntimeError", "eval_js 失败: JS exception: TypeError: no")}}}}},

      {.name = "JavaScriptDialogsAreClosedAsTheyOpen",
       .run =
           [](Env& env) {
             BrowserAdapter& d = env.driver;
             d.goto_url(page_url(), "load");
             gleanstack::testing::LogCapture logs;
             Json seen = Json::object();
             seen["alert"] = outcome([&] { return d.eval_js("alert('hi')"); });
             seen["confirm"] = outcome([&] { return d.eval_js("confirm('sure?')"); });
             seen["prompt"] = outcome([&] { return d.eval_js("prompt('name?', 'x')"); });
             // One that the page opens by itself holds nothing either.
             d.eval_js("setTimeout(function () { alert('later'); }, 0); 1");
             seen["after"] = outcome([&] {
               return d.eval_js("new Promise(r => setTimeout(() => r(document.title), 100))");
             });
             seen["log"] = dialog_lines(logs);
             return seen;
           },
       .expected = {{"alert", nullptr},
                    {"confirm", false},
                    {"prompt", nullptr},
                    {"after", "Conformance page"},
                    {"log",
                     {"[{driver}] JavaScript dialog dismissed: type=alert, message=hi",
                      "[{driver}] JavaScript dialog dismissed: type=confirm, message=sure?",
                      "[{driver}] JavaScript dialog dismissed: type=prompt, message=name?",
                      "[{driver}] JavaScript dialog dismissed: type=alert, message=later"}}},
       // The agentic driver's session closes them and names itself.
       .differs =
           {{"AgenticWebDriver",
             {{"log",
               {"[BrowserSession] JavaScript dialog dismissed: type=alert, message=hi",
                "[BrowserSession] JavaScript dialog dismissed: type=confirm, message=sure?",
                "[BrowserSession] JavaScript dialog dismissed: type=prompt, message=name?",
                "[BrowserSession] JavaScript dialog dismissed: type=alert, message=later"}}}}}},

      {.name = "BeforeUnloadLetsThePageGo",
       .run =
           [](Env& env) {
             BrowserAdapter& d = env.driver;
             d.goto_url(server().url("/conformance/leave.html"), "load");
             d.click("#go");  // a page may ask only once the user has touched it
             gleanstack::testing::LogCapture logs;
             d.goto_url(page_url(), "load");
             return Json{{"url", d.current_url()}, {"log", dialog_lines(logs)}};
           },
       .expected = {{"url", "{server}conformance/page.html"},
                    {"log",
                     {"[{driver}] JavaScript dialog accepted: type=beforeunload, message="}}},
       // Its click is the element's own click(), which is no user gesture: the page never
       // asks. (Its handling of the question is checked with a real gesture in its own tests.)
       .differs = {{"DevtoolsDriver", {{"log", Json::array()}}},
                   {"AgenticWebDriver",
                    {{"log",
                      {"[BrowserSession] JavaScript dialog accepted: type=beforeunload, "
                       "message="}}}}}},

      {.name = "CookiesFromANameToValueMap",
       .run =
           [](Env& env) {
             BrowserAdapter& d = env.driver;
             d.goto_url(page_url(), "load");
             WarningCapture warnings;
             d.set_cookies(Json{{"plain", "1"}, {"number", 5}, {"", "dropped"}});
             return Json{{"cookies", cookies_by_name(d)},
                         {"sent", d.eval_js("document.cookie.split('; ').sort().join(';')")},
                         {"warnings", warnings.texts()}};
           },
       .expected = {{"cookies",
                     {{"number", {{"value", "5"}, {"domain", "127.0.0.1"}, {"path", "/"}}},
                      {"plain", {{"value", "1"}, {"domain", "127.0.0.1"}, {"path", "/"}}}}},
                    {"sent", "number=5;plain=1"},
                    {"warnings", Json::array()}},
       // The agentic driver makes a cookie of every entry, the empty name's included, for its
       // default cookie domain (set to the test server's host here).
       .differs = {{"AgenticWebDriver",
                    {{"cookies",
                      {{"", {{"value", "dropped"}, {"domain", "127.0.0.1"}, {"path", "/"}}},
                       {"number", {{"value", "5"}, {"domain", "127.0.0.1"}, {"path", "/"}}},
                       {"plain", {{"value", "1"}, {"domain", "127.0.0.1"}, {"path", "/"}}}}},
                     {"sent", "dropped;number=5;plain=1"}}}}},

      {.name = "CookiesFromAList",
       .run =
           [](Env& env) {
             BrowserAdapter& d = env.driver;
             d.goto_url(page_url(), "load");
             WarningCapture warnings;
             const Json set = outcome([&] {
               d.set_cookies(
                   Json::array({Json{{"name", "d"}, {"value", "v"}, {"domain", "127.0.0.1"}},
                                Json{{"value", "no name"}, {"domain", "127.0.0.1"}},
                                Json{{"name", ""}, {"value", "empty name"}},
                                Json{{"name", "bound"}, {"value", "b"}}}));
             });
             const Json exported = d.export_cookies();
             Json seen = {
                 {"set", set}, {"cookies", cookies_by_name(d)}, {"warnings", warnings.texts()}};
             // What export gives back is taken as it is.
             seen["set_exported"] = outcome([&] { d.set_cookies(exported); });
             seen["same_after"] = cookies_by_name(d) == seen["cookies"];
             seen["same_by_both_reads"] =
                 keyed_by_name(d.get_cookies_sync()) == keyed_by_name(d.export_cookies());
             return seen;
           },
       .expected = {{"set", "ok"},
                    {"cookies",
                     {{"bound", {{"value", "b"}, {"domain", "127.0.0.1"}, {"path", "/"}}},
                      {"d", {{"value", "v"}, {"domain", "127.0.0.1"}, {"path", "/"}}}}},
                    {"warnings", Json::array()},
                    {"set_exported", "ok"},
                    {"same_after", true},
                    {"same_by_both_reads", true}},
       // It hands the list to the browser context as it is, which refuses the whole list for
       // one map without a name.
       .differs = {{"AgenticWebDriver",
                    {{"set",
                      raises("PlaywrightError", "cookies[1].name: expected string, got undefined")},
                     {"cookies", Json::object()}}}}},

      {.name = "CookieInputOfOtherShapes",
       .run =
           [](Env& env) {
             BrowserAdapter& d = env.driver;
             d.goto_url(page_url(), "load");
             WarningCapture warnings;
             Json seen = Json::object();
             seen["empty"] = outcome([&] {
               d.set_cookies(Json::object());
               d.set_cookies(Json::array());
               d.set_cookies(nullptr);
             });
             seen["text_element"] = outcome([&] {
               d.set_cookies(Json::array({Json{{"name", "first"}, {"value", "1"}}, "text"}));
             });
             seen["none_element"] = outcome([&] {
               d.set_cookies(Json::array(
                   {nullptr,
                    Json{{"name", "after_none"}, {"value", "1"}, {"domain", "127.0.0.1"}}}));
             });
             seen["number"] = outcome([&] { d.set_cookies(5); });
             seen["map_of_maps"] = outcome([&] {
               d.set_cookies(Json{{"m", Json{{"name", "x"}}}});
             });
             seen["names"] = keys_of(cookies_by_name(d));
             seen["warnings"] = warnings.texts();
             return seen;
           },
       .expected = {{"empty", "ok"},
                    {"text_element",
                     raises("AttributeError", "'str' object has no attribute 'get'")},
                    {"none_element", "ok"},
                    {"number", "ok"},
                    {"map_of_maps", "ok"},
                    {"names", {"after_none"}},
                    {"warnings", Json::array()}},
       // It reads every map as name-to-value, reads none as a map, and refuses other input.
       .differs = {{"DevtoolsDriver",
                    {{"none_element",
                      raises("AttributeError", "'NoneType' object has no attribute 'get'")},
                     {"number", raises("TypeError", "'int' object is not iterable")},
                     {"names", {"m"}}}},
                   // It hands a list to the browser context as it is, which refuses the whole
                   // list for one element that is no cookie map.
                   {"AgenticWebDriver",
                    {{"text_element",
                      raises("PlaywrightError", "cookies[1]: expected object, got string")},
                     {"none_element",
                      raises("PlaywrightError", "cookies[0]: expected object, got null")},
                     {"names", Json::array()}}}}},

      {.name = "RefusedCookie",
       .run =
           [](Env& env) {
             BrowserAdapter& d = env.driver;
             d.goto_url(page_url(), "load");
             WarningCapture warnings;
             Json seen = {{"set", outcome([&] {
                             d.set_cookies(Json::array(
                                 {Json{{"name", "bad"}, {"value", "x"}, {"expires", "soon"}}}));
                           })}};
             seen["warnings"] = warnings.texts();
             return seen;
           },
       .expected = {{"set", raises_with("PlaywrightError", "expires")},
                    {"warnings", Json::array()}},
       // It sets cookies one by one and reports the refused ones as a warning.
       .differs = {{"DevtoolsDriver",
                    {{"set", "ok"},
                     {"warnings", {"DevtoolsDriver 未成功设置任何 cookie; failed=['bad']"}}}}}},

      {.name = "CookieJarProfileAtStart",
       .run =
           [](Env& env) {
             Json seen = Json::object();
             auto d = env.make();
             d->start(LoginProfile{
                 .kind = "cookie_jar",
                 .cookies = Json::array({Json{
                     {"name", "jar"}, {"value", "1"}, {"domain", "127.0.0.1"}, {"path", "/"}}})});
             d->goto_url(page_url(), "load");
             seen["sent"] = d->eval_js("document.cookie");
             d->close();
             // A map right after start binds to the blank page.
             auto e = env.make();
             seen["map_at_start"] = outcome([&] {
               e->start(LoginProfile{.kind = "cookie_jar", .cookies = Json{{"a", "1"}}});
             });
             seen["running"] = running(*e);
             e->close();
             return seen;
           },
       .expected = {{"sent", "jar=1"},
                    {"map_at_start", raises_with("PlaywrightError", "")},
                    {"running", true}},
       // Its start swallows the failures of the profile's cookies.
       .differs = {{"DevtoolsDriver", {{"map_at_start", "ok"}}},
                   {"AgenticWebDriver", {{"map_at_start", "ok"}, {"running", nullptr}}}}},

      {.name = "ChromeProfile",
       .run =
           [](Env& env) {
             gleanstack::testing::TempDir data("gleanstack-profile");
             auto d = env.make();
             d->start(LoginProfile{.kind = "chrome_profile",
                                   .cookies = Json{{"ignored", "1"}},
                                   .user_data_dir = data.path().string(),
                                   .profile_dir = "Profile A"});
             Json seen = {{"running", running(*d)},
                          {"folder", std::filesystem::is_directory(data.path() / "Profile A")},
                          {"cookies", d->export_cookies()}};
             d->close();
             return seen;
           },
       .expected = {{"running", true}, {"folder", true}, {"cookies", Json::array()}},
       // Only the Playwright driver opens a browser profile. The agentic driver applies the
       // cookies of any profile, for its default cookie domain.
       .differs = {{"DevtoolsDriver", {{"folder", false}}},
                   {"AgenticWebDriver",
                    {{"running", nullptr},
                     {"folder", false},
                     {"cookies", Json::array({Json{{"name", "ignored"},
                                                   {"value", "1"},
                                                   {"domain", "127.0.0.1"},
                                                   {"path", "/"},
                                                   {"expires", -1},
                                                   {"httpOnly", false},
                                                   {"secure", false},
                                                   {"sameSite", "Lax"}}})}}}}},

      {.name = "Capabilities",
       .run =
           [](Env& env) {
             const DriverCapabilities caps = env.driver.capabilities();
             // Handles lent for protocol work reach the driver's own open tab.
             const auto tab = caps.devtools != nullptr ? caps.devtools->tab() : nullptr;
             return Json{{"cookies_before_navigation", caps.cookies_before_navigation},
                         {"devtools_tab", tab != nullptr && tab->connected() &&
                                              caps.devtools->browser_handle() != nullptr}};
           },
       .expected = {{"cookies_before_navigation", false}, {"devtools_tab", false}},
       // Its cookie lists reach the browser's store before any page is open.
       .differs = {{"DevtoolsDriver",
                    {{"cookies_before_navigation", true}, {"devtools_tab", true}}}}},
  };
  return table;
}

// ---- running the table ------------------------------------------------------------------------

class Conformance : public ::testing::TestWithParam<std::tuple<std::size_t, std::size_t>> {};

TEST_P(Conformance, Behaves) {
  const DriverRow& row = driver_rows()[std::get<0>(GetParam())];
  const Behaviour& behaviour = behaviours()[std::get<1>(GetParam())];
  row.require();
  if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;

  Json expected = behaviour.expected;
  if (const auto it = behaviour.differs.find(row.name); it != behaviour.differs.end()) {
    for (auto d = it->second.begin(); d != it->second.end(); ++d) {
      ASSERT_TRUE(expected.contains(d.key()))
          << "declared difference of no observation: " << d.key();
      expected[d.key()] = d.value();
    }
  }
  expected = substitute(expected, row.name);

  std::shared_ptr<BrowserAdapter> session = row.session();
  Env env{.driver = *session, .make = row.make};
  const Json observed = behaviour.run(env);
  for (auto it = expected.begin(); it != expected.end(); ++it) {
    const auto seen = observed.find(it.key());
    ASSERT_NE(seen, observed.end()) << "not observed: " << it.key();
    EXPECT_TRUE(matches(*seen, *it))
        << it.key() << "\n  observed: " << seen->dump() << "\n  expected: " << it->dump();
  }
  EXPECT_EQ(observed.size(), expected.size()) << observed.dump();
}

std::string test_name(const ::testing::TestParamInfo<Conformance::ParamType>& info) {
  return driver_rows()[std::get<0>(info.param)].name + "_" +
         behaviours()[std::get<1>(info.param)].name;
}

INSTANTIATE_TEST_SUITE_P(Drivers, Conformance,
                         ::testing::Combine(::testing::Range<std::size_t>(0, driver_rows().size()),
                                            ::testing::Range<std::size_t>(0, behaviours().size())),
                         test_name);

// Every declared difference belongs to a known driver.
TEST(ConformanceTable, DifferencesNameKnownDrivers) {
  for (const Behaviour& b : behaviours()) {
    for (const auto& [driver, observations] : b.differs) {
      bool known = false;
      for (const DriverRow& row : driver_rows()) known = known || row.name == driver;
      EXPECT_TRUE(known) << b.name << ": " << driver;
      EXPECT_TRUE(observations.is_object() && !observations.empty()) << b.name;
    }
  }
}

const bool registered = [] {
  ScriptedSession::instance = new ScriptedSession;
  ::testing::AddGlobalTestEnvironment(ScriptedSession::instance);
  AgenticSession::instance = new AgenticSession;
  ::testing::AddGlobalTestEnvironment(AgenticSession::instance);
  return true;
}();

}  // namespace
}  // namespace gleanstack::browser
