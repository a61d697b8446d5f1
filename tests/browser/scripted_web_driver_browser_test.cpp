// ScriptedWebDriver against headless Chromium through the real Playwright driver, on pages of
// a local test server.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "gleanstack/browser/scripted_web_driver.h"
#include "gleanstack/core/errors.h"
#include "tests/support/chromium.h"
#include "tests/support/process.h"
#include "tests/support/http_server.h"
#include "tests/support/paths.h"
#include "tests/support/temp_dir.h"

namespace gleanstack::browser {
namespace {

using playwright::PlaywrightError;
using playwright::PlaywrightTimeoutError;

// ---- processes ------------------------------------------------------------------------

// A process told apart from a later one with the same id by its start time (ids are reused
// quickly while many browsers start and stop).
struct Proc {
  pid_t pid = 0;
  unsigned long long start = 0;
  bool operator==(const Proc&) const = default;
};

struct ProcInfo {
  pid_t parent = 0;
  char state = '?';
  unsigned long long start = 0;
};

std::map<pid_t, ProcInfo> process_table() {
  std::map<pid_t, ProcInfo> table;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), ::closedir);
  if (!dir) return table;
  while (dirent* entry = ::readdir(dir.get())) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    const std::string stat =
        gleanstack::testing::read_proc_file("/proc/" + std::string(entry->d_name) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // After the name: state, ppid, then 17 more fields before the start time.
    std::istringstream rest(stat.substr(close + 2));
    ProcInfo info;
    rest >> info.state >> info.parent;
    std::string skip;
    for (int i = 0; i < 17; ++i) rest >> skip;
    rest >> info.start;
    table[pid] = info;
  }
  return table;
}

Proc proc(pid_t pid) {
  const auto table = process_table();
  auto it = table.find(pid);
  return Proc{pid, it != table.end() ? it->second.start : 0};
}

std::vector<Proc> descendants(pid_t root) {
  const auto table = process_table();
  std::vector<Proc> out;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    for (const auto& [pid, info] : table) {
      if (info.parent == p) {
        out.push_back({pid, info.start});
        todo.push_back(pid);
      }
    }
  }
  return out;
}

bool alive(const Proc& p) {
  const auto table = process_table();
  auto it = table.find(p.pid);
  return it != table.end() && it->second.start == p.start && it->second.state != 'Z';
}

// True when our child `p` was waited for (a zombie would still be waitable).
bool reaped(const Proc& p) {
  return ::waitpid(p.pid, nullptr, WNOHANG) == -1 && errno == ECHILD && !alive(p);
}

// True when none of `procs` runs any more (the browser may take a moment after its driver).
bool all_gone(const std::vector<Proc>& procs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    std::vector<pid_t> left;
    for (const Proc& p : procs) {
      if (alive(p)) left.push_back(p.pid);
    }
    if (left.empty()) return true;
    if (std::chrono::steady_clock::now() > deadline) {
      for (pid_t pid : left) {
        const std::string cmd =
            gleanstack::testing::read_proc_file("/proc/" + std::to_string(pid) + "/cmdline");
        ADD_FAILURE() << "still running: " << pid << " " << cmd.substr(0, 200);
      }
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// ---- fixture --------------------------------------------------------------------------

class ScriptedWebDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GLEANSTACK_REQUIRE_CHROMIUM();
    if (playwright::PlaywrightOptions::default_node_path().empty()) {
      if (gleanstack::testing::in_ci()) FAIL() << "node was not found at configure time";
      GTEST_SKIP() << "node was not found at configure time";
    }
    // The image is never cached; the fetch address changes on every load instead ("no-store"
    // on a fetched response keeps this Chromium's network from ever looking idle).
    auto slow = [](const char* body, const char* type, bool no_store) {
      return [=](const httplib::Request&, httplib::Response& res) {
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        if (no_store) res.set_header("Cache-Control", "no-store");
        res.set_content(body, type);
      };
    };
    server_.server().Get("/slow-image", slow("GIF89a", "image/gif", true));
    server_.server().Get("/slow-fetch", slow("ok", "text/plain", false));
    server_.start();
  }

  // Short waits for elements that never come.
  static ScriptedWebDriverOptions options() {
    ScriptedWebDriverOptions o;
    o.driver.default_timeout_ms = 3000;
    return o;
  }

  std::string page_url() const { return server_.url("/playwright/page.html"); }

  gleanstack::testing::TestServer server_;
};

// ---- lifecycle --------------------------------------------------------------------------

TEST_F(ScriptedWebDriverTest, StartCloseAndStartAgain) {
  ScriptedWebDriver d(options());
  d.start();
  EXPECT_EQ(d.is_running(), std::optional<bool>(true));
  EXPECT_TRUE(d.browser());
  EXPECT_EQ(d.target().guid(), d.page().main_frame().guid());
  EXPECT_EQ(d.current_url(), "about:blank");
  d.goto_url(page_url());
  EXPECT_EQ(d.eval_js("document.title"), "Playwright Fixture");

  const Proc driver = proc(d.driver_pid());
  const std::vector<Proc> browser_processes = descendants(driver.pid);
  EXPECT_FALSE(browser_processes.empty());
  d.close();
  EXPECT_EQ(d.is_running(), std::optional<bool>(false));
  EXPECT_FALSE(d.driver_started());
  EXPECT_FALSE(d.browser());
  EXPECT_FALSE(d.target());
  EXPECT_TRUE(reaped(driver));
  EXPECT_TRUE(all_gone(browser_processes));
  try {
    d.current_url();
    FAIL() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "ScriptedWebDriver not started");
  }
  EXPECT_THROW(d.export_cookies(), RuntimeError);

  d.start(std::nullopt);
  EXPECT_EQ(d.is_running(), std::optional<bool>(true));
  EXPECT_FALSE(d.frame());
  d.goto_url(page_url());
  EXPECT_EQ(d.get_tree_capture()["title"], "Playwright Fixture");
  d.close();
  d.close();
}

TEST_F(ScriptedWebDriverTest, DestructionReapsTheDriverAndTheBrowser) {
  Proc driver;
  std::vector<Proc> browser_processes;
  {
    ScriptedWebDriver d(options());
    d.start();
    driver = proc(d.driver_pid());
    browser_processes = descendants(driver.pid);
  }
  EXPECT_TRUE(reaped(driver));
  EXPECT_TRUE(all_gone(browser_processes));
}

TEST_F(ScriptedWebDriverTest, LaunchOptionsWinAndAFailedStartIsReleasedByClose) {
  // The launch option's executable wins over the constructor's; the driver's own message.
  ScriptedWebDriverOptions o = options();
  o.executable_path = "/usr/bin/chromium";
  o.launch_options = Json{{"executable_path", "/nonexistent/chrome"}};
  ScriptedWebDriver d(o);
  try {
    d.start();
    FAIL() << "no error";
  } catch (const PlaywrightError& e) {
    EXPECT_NE(
        std::string(e.what()).find("Failed to launch chromium because executable doesn't exist at "
                                   "/nonexistent/chrome"),
        std::string::npos)
        << e.what();
  }
  EXPECT_TRUE(d.driver_started());
  EXPECT_EQ(d.is_running(), std::optional<bool>(false));
  const Proc driver = proc(d.driver_pid());
  EXPECT_TRUE(alive(driver));
  d.close();
  EXPECT_TRUE(reaped(driver));
  EXPECT_FALSE(d.driver_started());

  // "headless" from the launch options wins: a headed browser has no display here.
  ScriptedWebDriverOptions headed = options();
  headed.launch_options = Json{{"headless", false}};
  headed.driver.launch_timeout_ms = 20000;
  ScriptedWebDriver h(headed);
  EXPECT_THROW(h.start(), PlaywrightError);
  h.close();

  // An empty executable path names nothing: Debian's Chromium is launched.
  ScriptedWebDriverOptions empty = options();
  empty.executable_path = "";
  ScriptedWebDriver e(empty);
  e.start();
  EXPECT_NE(e.browser().version(), "");
  e.close();
}

TEST_F(ScriptedWebDriverTest, DriverLostWhileRunningCloseStillReleasesAndReports) {
  ScriptedWebDriver d(options());
  d.start();
  const Proc driver = proc(d.driver_pid());
  const std::vector<Proc> browser_processes = descendants(driver.pid);
  ::kill(driver.pid, SIGKILL);
  EXPECT_THROW(d.close(), PlaywrightError);
  EXPECT_FALSE(d.driver_started());
  EXPECT_FALSE(d.context());
  EXPECT_FALSE(d.browser());
  EXPECT_EQ(d.is_running(), std::optional<bool>(false));
  EXPECT_TRUE(reaped(driver));
  EXPECT_TRUE(all_gone(browser_processes));
}

TEST_F(ScriptedWebDriverTest, ChromeProfileOpensAPersistentProfileFolder) {
  gleanstack::testing::TempDir data("gleanstack-pw-profile");
  LoginProfile profile{.kind = "chrome_profile",
                       .cookies = Json{{"ignored", "1"}},  // not applied in this branch
                       .user_data_dir = data.path().string(),
                       .profile_dir = "Profile A"};
  ScriptedWebDriver d(options());
  d.start(profile);
  EXPECT_EQ(d.is_running(), std::optional<bool>(true));
  EXPECT_TRUE(d.browser());
  EXPECT_TRUE(std::filesystem::is_directory(data.path() / "Profile A"));
  EXPECT_EQ(d.export_cookies(), Json::array());
  d.goto_url(page_url());
  const double expires = static_cast<double>(std::time(nullptr) + 3600);
  d.set_cookies(Json::array({Json{{"name", "keep"}, {"value", "yes"}, {"expires", expires}}}));
  d.close();

  // The same folder again: the stored cookie is back.
  d.start(profile);
  const Json cookies = d.export_cookies();
  ASSERT_EQ(cookies.size(), 1u) << cookies.dump();
  EXPECT_EQ(cookies[0]["name"], "keep");
  EXPECT_EQ(cookies[0]["value"], "yes");
  d.close();
}

TEST_F(ScriptedWebDriverTest, ChromeProfileErrorsLeaveOnlyTheDriverToStop) {
  gleanstack::testing::TempDir data("gleanstack-pw-profile");
  {
    ScriptedWebDriver d(options());
    try {
      d.start(LoginProfile{.kind = "chrome_profile", .user_data_dir = data.path().string()});
      FAIL() << "no error";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "chrome_profile 需要 user_data_dir + profile_dir");
    }
    EXPECT_TRUE(d.driver_started());
    EXPECT_EQ(d.is_running(), std::optional<bool>(false));
    const Proc driver = proc(d.driver_pid());
    d.close();
    EXPECT_TRUE(reaped(driver));
  }
  {
    ScriptedWebDriverOptions o = options();
    o.context_options = Json{{"headless", true}};
    ScriptedWebDriver d(o);
    try {
      d.start(LoginProfile{
          .kind = "chrome_profile", .user_data_dir = data.path().string(), .profile_dir = "P"});
      FAIL() << "no error";
    } catch (const TypeError& e) {
      EXPECT_NE(std::string(e.what()).find("'headless'"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(std::filesystem::exists(data.path() / "P"));
    d.close();
  }
}

TEST_F(ScriptedWebDriverTest, CookieJarProfileAddsItsCookiesAtStart) {
  ScriptedWebDriver d(options());
  d.start(LoginProfile{
      .kind = "cookie_jar",
      .cookies = Json::array(
          {Json{{"name", "sid"}, {"value", "42"}, {"domain", "127.0.0.1"}, {"path", "/"}}})});
  Json cookies = d.export_cookies();
  ASSERT_EQ(cookies.size(), 1u);
  EXPECT_EQ(cookies[0]["name"], "sid");
  EXPECT_EQ(cookies[0]["domain"], "127.0.0.1");
  d.goto_url(server_.url("/playwright/page.html"));
  EXPECT_EQ(d.eval_js("document.cookie"), "sid=42");
  d.close();

  // Name-to-value cookies right after start are bound to the blank page, which the browser
  // refuses; the refusal is passed on and the driver is running.
  try {
    d.start(LoginProfile{.kind = "cookie_jar", .cookies = Json{{"a", "1"}}});
    FAIL() << "no error";
  } catch (const PlaywrightError& e) {
    EXPECT_FALSE(std::string(e.what()).empty());
  }
  EXPECT_EQ(d.is_running(), std::optional<bool>(true));
  d.close();

  // Empty cookies, or another kind, add nothing.
  for (const auto& profile : {LoginProfile{.kind = "cookie_jar", .cookies = Json::array()},
                              LoginProfile{.kind = "cloud_profile", .cookies = Json{{"a", "1"}}}}) {
    d.start(profile);
    EXPECT_EQ(d.export_cookies(), Json::array());
    d.close();
  }
}

// ---- page operations ------------------------------------------------------------------------

TEST_F(ScriptedWebDriverTest, GotoWaitsForTheRequestedState) {
  ScriptedWebDriverOptions o = options();
  o.driver.default_timeout_ms = 20000;
  ScriptedWebDriver d(o);
  d.start();
  struct Case {
    const char* wait;
    bool complete;  // the load event came (the slow image is in)
    bool fetched;   // the request after load finished too
  };
  const std::vector<Case> cases = {
      {"commit", false, false}, {"domcontentloaded", false, false}, {"load", true, false},
      {"LOAD", true, false},    {"networkidle", true, true},        {"something else", true, true},
      {"none", true, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    d.goto_url(server_.url("/playwright/waits.html?n=" + std::to_string(++n)), c.wait);
    const Json state =
        d.eval_js("({ready: document.readyState, fetched: window.fetchDone === true})");
    EXPECT_EQ(state["ready"] == "complete", c.complete) << c.wait << " " << state.dump();
    EXPECT_EQ(state["fetched"].get<bool>(), c.fetched) << c.wait << " " << state.dump();
  }
  // A failed navigation reports the driver's own message.
  try {
    d.goto_url("http://127.0.0.1:1/", "load");
    FAIL() << "no error";
  } catch (const PlaywrightError& e) {
    EXPECT_NE(std::string(e.what()).find("net::ERR_"), std::string::npos) << e.what();
  }
  d.close();
}

TEST_F(ScriptedWebDriverTest, TreeCaptureHoldsTheTopPage) {
  ScriptedWebDriver d(options());
  d.start();
  d.goto_url(page_url());
  const Json capture = d.get_tree_capture();
  std::vector<std::string> keys;
  for (auto it = capture.begin(); it != capture.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"html", "dom_serialized", "url", "title"}));
  EXPECT_NE(capture["html"].get<std::string>().find("Fixture page body"), std::string::npos);
  EXPECT_TRUE(capture["dom_serialized"].is_null());
  EXPECT_EQ(capture["url"], page_url());
  EXPECT_EQ(capture["title"], "Playwright Fixture");

  const Json bare = d.get_tree_capture({.html = false, .dom = true, .screenshot = true});
  EXPECT_TRUE(bare["html"].is_null());
  EXPECT_TRUE(bare["dom_serialized"].is_null());
  ASSERT_TRUE(bare["screenshot_png"].is_binary());
  const auto& png = bare["screenshot_png"].get_binary();
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(std::string(png.begin(), png.begin() + 4), "\x89PNG");
  // IHDR: the full page is 4000 CSS pixels high, far more than the 720 of the viewport.
  const std::uint32_t height = (png[20] << 24) | (png[21] << 16) | (png[22] << 8) | png[23];
  EXPECT_GE(height, 4000u);

  d.select_frame(1);
  const Json framed = d.get_tree_capture();
  EXPECT_EQ(framed["url"], page_url());
  EXPECT_EQ(framed["title"], "Playwright Fixture");
  EXPECT_NE(framed["html"].get<std::string>().find("Fixture page body"), std::string::npos);
  d.close();
}

TEST_F(ScriptedWebDriverTest, ClickInputAndScroll) {
  ScriptedWebDriver d(options());
  d.start();
  d.goto_url(page_url());
  d.click("#first");
  EXPECT_EQ(d.eval_js("window.clicked"), "first");
  d.click("#first", "//button[@id='second']");  // the XPath wins
  EXPECT_EQ(d.eval_js("window.clicked"), "second");
  for (const auto& [selector, xpath] :
       std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>>{
           {std::nullopt, std::nullopt}, {"", ""}}) {
    try {
      d.click(selector, xpath);
      FAIL() << "no error";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "click 需要 selector 或 xpath");
    }
  }
  try {
    d.click("#missing");
    FAIL() << "no error";
  } catch (const PlaywrightTimeoutError& e) {
    EXPECT_EQ(e.message(), "Timeout 3000ms exceeded.");
  }

  d.input("#field", "xyz");
  EXPECT_EQ(d.eval_js("document.querySelector('#field').value"), "xyz");
  d.input("#field", "def", false);
  EXPECT_EQ(d.eval_js("document.querySelector('#field').value"), "xyzdef");

  d.scroll();
  EXPECT_GT(d.eval_js("window.scrollY").get<double>(), 0);
  d.scroll("top");
  EXPECT_EQ(d.eval_js("window.scrollY"), 0);
  d.scroll(Json{{"x", "10"}, {"y", 20.9}});
  EXPECT_EQ(d.eval_js("[window.scrollX, window.scrollY]"), Json::array({10, 20}));
  try {
    d.scroll("bottom");
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "未知的 scroll 目标: bottom");
  }
  EXPECT_THROW(d.scroll("End"), ValueError);
  EXPECT_THROW(d.scroll(Json{{"x", "ten"}}), ValueError);
  d.close();
}

TEST_F(ScriptedWebDriverTest, FramesBindByIndexAndBySelector) {
  ScriptedWebDriver d(options());
  d.start();
  d.goto_url(page_url());
  ASSERT_EQ(d.page().frames().size(), 2u);
  EXPECT_EQ(d.page().frame("child").guid(), d.page().frames()[1].guid());

  d.select_frame(0);
  EXPECT_EQ(d.eval_js("document.title"), "Playwright Fixture");

  d.select_frame(1);
  EXPECT_EQ(d.eval_js("window.frameMarker"), "child-frame");
  d.click("#inner-button");
  EXPECT_EQ(d.eval_js("window.clicked"), "inner");
  d.scroll("end");
  EXPECT_GT(d.eval_js("window.scrollY").get<double>(), 0);
  EXPECT_TRUE(d.wait_for_selector("#inner", 1000));
  EXPECT_EQ(d.current_url(), page_url());

  // Failed selections keep the binding.
  for (const Json& index : {Json(2), Json(-1)}) {
    try {
      d.select_frame(index);
      FAIL() << "no error";
    } catch (const RuntimeError& e) {
      EXPECT_EQ(std::string(e.what()), "未找到 index=" + index.dump() + " 的 frame");
    }
  }
  try {
    d.select_frame("#plain");
    FAIL() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "元素非 iframe 或未就绪: #plain");
  }
  for (const Json& bad : {Json(1.5), Json::object(), Json::array()}) {
    try {
      d.select_frame(bad);
      FAIL() << "no error";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "select_frame 仅支持 int 索引、CSS 选择器或 None");
    }
  }
  EXPECT_THROW(d.select_frame("#missing"), PlaywrightTimeoutError);
  EXPECT_EQ(d.eval_js("window.frameMarker"), "child-frame");

  // Back to the page; then the iframe element, and a truth value as index 1.
  d.select_frame(nullptr);
  EXPECT_EQ(d.eval_js("window.clicked"), "");
  EXPECT_EQ(d.eval_js("window.scrollY"), 0);
  d.select_frame("#child-frame");
  EXPECT_EQ(d.eval_js("window.frameMarker"), "child-frame");
  d.select_frame(nullptr);
  d.select_frame(true);
  EXPECT_EQ(d.eval_js("window.frameMarker"), "child-frame");

  // Navigation leaves the binding as it is.
  const std::string bound = d.frame().guid();
  d.goto_url(server_.url("/playwright/frame.html"), "load");
  EXPECT_EQ(d.frame().guid(), bound);
  d.close();
}

TEST_F(ScriptedWebDriverTest, EvalJsAnswersPlainValues) {
  ScriptedWebDriver d(options());
  d.start();
  d.goto_url(page_url());
  const std::vector<std::pair<std::string, Json>> cases = {
      {"1", 1},
      {"1.5 + 1", 2.5},
      {"'text'", "text"},
      {"true", true},
      {"null", nullptr},
      {"undefined", nullptr},
      {"({a: [1, 'b', null], n: {k: false}})",
       Json{{"a", Json::array({1, "b", nullptr})}, {"n", Json{{"k", false}}}}},
      {"[1, undefined]", Json::array({1, nullptr})},
      {"JSON.stringify({k: 'v'})", "{\"k\":\"v\"}"},
      {"new Promise(r => setTimeout(() => r({late: 42}), 50))", Json{{"late", 42}}},
      {"() => 1", nullptr},  // an expression is not called
      {"(() => 'called')()", "called"},
      {"'中文'", "中文"},
  };
  for (const auto& [script, expected] : cases) EXPECT_EQ(d.eval_js(script), expected) << script;
  try {
    d.eval_js("throw new Error('boom')");
    FAIL() << "no error";
  } catch (const PlaywrightError& e) {
    EXPECT_NE(std::string(e.what()).find("boom"), std::string::npos);
  }
  EXPECT_THROW(d.eval_js("Promise.reject(new Error('later'))"), PlaywrightError);
  d.close();
}

TEST_F(ScriptedWebDriverTest, WaitForSelectorAnswersTrueOrFalse) {
  ScriptedWebDriver d(options());
  d.start();
  d.goto_url(page_url(), "commit");
  EXPECT_TRUE(d.wait_for_selector("#late", 5000));  // added by the page after 300 ms
  EXPECT_TRUE(d.wait_for_selector("#heading"));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(d.wait_for_selector("#never", 300));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));
  EXPECT_FALSE(d.wait_for_selector("!!!bad", 300));
  d.close();
}

// ---- cookies ----------------------------------------------------------------------------

TEST_F(ScriptedWebDriverTest, CookiesAreSetAndExported) {
  ScriptedWebDriver d(options());
  d.start();
  d.goto_url(page_url());
  for (const Json& nothing : {Json::object(), Json::array(), Json(nullptr)}) {
    d.set_cookies(nothing);
  }
  EXPECT_EQ(d.export_cookies(), Json::array());

  // Name-to-value: bound to the page's address, numbers as text, empty names skipped.
  d.set_cookies(Json{{"a", "1"}, {"n", 2}, {"", "skipped"}});
  // Cookie maps: "path" added, "domain" kept, no name skipped; maps of maps add nothing.
  d.set_cookies(Json::array({Json{{"name", "d"}, {"value", "v"}, {"domain", "127.0.0.1"}},
                             Json{{"value", "no name"}, {"domain", "127.0.0.1"}},
                             Json{{"name", ""}, {"value", "empty"}}, Json(nullptr)}));
  // With an address of its own, the cookie's path comes from that address.
  d.set_cookies(Json::array({Json{{"name", "u"}, {"value", "w"}, {"url", page_url()}}}));
  d.set_cookies(Json{{"x", Json{{"name", "x"}}}});
  d.set_cookies(Json(5));

  const Json cookies = d.export_cookies();
  std::map<std::string, Json> by_name;
  for (const auto& c : cookies) by_name[c["name"].get<std::string>()] = c;
  ASSERT_EQ(by_name.size(), 4u) << cookies.dump();
  EXPECT_EQ(by_name["u"]["path"], "/playwright/");
  EXPECT_EQ(by_name["a"]["value"], "1");
  EXPECT_EQ(by_name["n"]["value"], "2");
  EXPECT_EQ(by_name["a"]["domain"], "127.0.0.1");
  EXPECT_EQ(by_name["a"]["path"], "/");
  EXPECT_EQ(by_name["d"]["path"], "/");
  EXPECT_EQ(d.get_cookies_sync(), cookies);
  EXPECT_EQ(d.eval_js("document.cookie.split('; ').sort().join(';')"), "a=1;d=v;n=2;u=w");

  // A list element that is not a map fails when its name is read.
  try {
    d.set_cookies(Json::array({"text"}));
    FAIL() << "no error";
  } catch (const AttributeError& e) {
    EXPECT_STREQ(e.what(), "'str' object has no attribute 'get'");
  }

  // Exported cookies go back in unchanged, in another context.
  d.close();
  d.start();
  d.set_cookies(cookies);
  EXPECT_EQ(d.export_cookies(), cookies);
  d.close();
}

}  // namespace
}  // namespace gleanstack::browser
