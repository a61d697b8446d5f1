/*
 * Drives DevtoolsDriver against a running Chromium and pages from a local test server, checking
 * what the browser really does where the protocol test checks the messages. The first two tests
 * use a driver that never started; the others take driver_, already started, from the fixture, and
 * a test that needs special options or a driver without history makes its own. Results are mostly
 * read back through eval_js, export_cookies or the browser's target list. The warning handler,
 * LIGHT_DOM_SCRIPT and the interrupt state are shared by the whole process, so a test that changes
 * one must put it back.
 */
#include "gleanstack/browser/devtools_driver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "gleanstack/core/errors.h"
#include "gleanstack/core/interrupt.h"
#include "gleanstack/core/regex.h"
#include "gleanstack/core/warnings.h"
#include "gleanstack/utils/http.h"
#include "tests/browser/devtools_fixture.h"
#include "tests/support/cpu_time.h"
#include "tests/support/interrupt_race.h"
#include "tests/support/log_capture.h"
#include "tests/support/ports.h"
#include "tests/support/scoped_env.h"

namespace gleanstack::browser {
namespace {

using Clock = std::chrono::steady_clock;

// Collects user warnings while it lives.
class WarningCapture {
 public:
  WarningCapture() {
    // The handler holds this, so the destructor must put the former one back before the members
    // go. Two captures alive at once have to end in reverse order, or the older handler would be
    // restored too early.
    previous_ = set_warning_handler([this](const std::string& text) {
      std::lock_guard lock(mutex_);
      texts_.push_back(text);
    });
  }
  ~WarningCapture() { set_warning_handler(previous_); }
  // Hands out a copy made under the lock, so the caller can read it while another warning arrives.
  std::vector<std::string> texts() const {
    std::lock_guard lock(mutex_);
    return texts_;
  }

 private:
  WarningHandler previous_;
  // Mutable because texts() is const and still has to lock.
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
};

// Gives the message of the exception fn throws, or a marker that no real message equals. The
// exception's type is lost here, so tests that care about it use EXPECT_THROW or a typed catch.
template <typename Fn>
std::string error_text(Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

// Page targets that the browser lists, by id.
std::vector<std::string> page_ids(const std::string& endpoint) {
  const auto response = utils::http_request({.url = endpoint + "/json/list"});
  std::vector<std::string> ids;
  for (const auto& target : Json::parse(response.body)) {
    // The list also holds targets of other types, such as workers, which are skipped. Missing
    // fields read as empty text instead of throwing.
    if (target.value("type", "") == "page") ids.push_back(target.value("id", ""));
  }
  return ids;
}

bool lists(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The started check comes before the arguments are looked at: click() without a target and
// scroll("sideways") raise ValueError on a running driver, but "not started" here.
TEST(DevtoolsDriverUnstarted, EveryPageOperationRaisesNotStarted) {
  DevtoolsDriver driver("http://127.0.0.1:9//");
  // Both trailing slashes are cut, so paths can be appended to the endpoint directly.
  EXPECT_EQ(driver.endpoint(), "http://127.0.0.1:9");
  EXPECT_TRUE(driver.launch_args().empty());
  EXPECT_EQ(driver.is_running(), false);
  EXPECT_EQ(driver.tab(), nullptr);
  EXPECT_EQ(driver.browser_handle(), nullptr);
  EXPECT_NO_THROW(driver.close());

  const std::vector<std::function<void()>> operations = {
      [&] { driver.goto_url("http://127.0.0.1:9/"); },
      [&] { driver.current_url(); },
      [&] { driver.get_tree_capture(); },
      [&] { driver.click("a"); },
      [&] { driver.click(); },
      [&] { driver.input("#q", "x"); },
      [&] { driver.scroll(); },
      [&] { driver.scroll("sideways"); },
      [&] { driver.wait_for_selector("a", 0); },
      [&] { driver.set_cookies(Json::object()); },
      [&] { driver.export_cookies(); },
      [&] { driver.get_cookies_sync(); },
      [&] { driver.eval_js("1"); },
      [&] { driver.eval_js("1", {.try_stringify = false}); },
  };
  // The index in the message tells which lambda failed, since the error text is the same for all
  // of them.
  for (std::size_t i = 0; i < operations.size(); ++i) {
    EXPECT_EQ(error_text(operations[i]), "DevtoolsDriver not started") << "operation " << i;
  }

  // Frames: none is accepted without a started check, anything else is refused.
  EXPECT_NO_THROW(driver.select_frame(nullptr));
  // Only null means no frame. The number 0 is refused like a name, not read as an index of the
  // main frame.
  EXPECT_THROW(driver.select_frame(0), NotImplementedError);
  EXPECT_EQ(error_text([&] { driver.select_frame("iframe"); }),
            "DevtoolsDriver 暂不支持 frame 切换");
}

// A failed start must leave no half-started state: the driver reports itself as stopped, later
// calls say "not started", and close() has nothing to do. The launch arguments are still kept and
// returned.
TEST(DevtoolsDriverUnstarted, UnreachableEndpointLeavesTheDriverStopped) {
  DevtoolsDriver driver("http://127.0.0.1:9", {"--ignored"});
  EXPECT_EQ(driver.launch_args(), std::vector<std::string>{"--ignored"});
  EXPECT_THROW(driver.start(), std::exception);
  EXPECT_EQ(driver.is_running(), false);
  EXPECT_EQ(error_text([&] { driver.current_url(); }), "DevtoolsDriver not started");
  EXPECT_NO_THROW(driver.close());
}

// Adds routes whose timing the tests control, on top of the static pages that the base fixture
// serves.
class DevtoolsDriverTest : public DevtoolsTest {
 protected:
  void add_routes() override {
    auto& srv = server_.server();
    srv.Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/devtools/form.html");
    });
    srv.Get("/slow-image.gif", [](const httplib::Request&, httplib::Response& res) {
      // A page's load event waits for its images, so a page embedding this one stays short of
      // "complete" for about 1.5 seconds.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      res.set_content("GIF89a", "image/gif");
    });
    srv.Get("/untitled", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<!doctype html><p>no title</p>", "text/html");
    });
    srv.Get("/many", [](const httplib::Request&, httplib::Response& res) {
      std::string html = "<!doctype html><title>many</title><body>";
      // Makes 50 divs with 100 spans each, 5050 elements before counting html, head, title and
      // body, which is far more than a capture keeps.
      for (int i = 0; i < 50; ++i) {
        html += "<div>";
        for (int j = 0; j < 100; ++j) html += "<span>s</span>";
        html += "</div>";
      }
      res.set_content(html + "</body>", "text/html");
    });
    srv.Get("/hang", [](const httplib::Request&, httplib::Response& res) {
      // The document itself arrives at once, but its image does not, so readyState cannot reach
      // "complete" until /hang.gif answers.
      res.set_content("<!doctype html><title>hang</title><img src='/hang.gif'>", "text/html");
    });
    srv.Get("/hang.gif", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(hang_mutex_);
      // Waits until TearDown sets release_, or 60 seconds at the longest. The predicate covers
      // both a false wake-up and a request that comes after the release.
      hang_cv_.wait_for(lock, std::chrono::seconds(60), [this] { return release_; });
      res.set_content("GIF89a", "image/gif");
    });
  }

  // Frees a handler still blocked in /hang.gif before the base teardown runs; otherwise it would
  // keep its server thread busy for up to 60 seconds.
  void TearDown() override {
    {
      // release_ changes under the mutex, so a handler cannot test it, miss the notification and
      // then go to sleep.
      std::lock_guard lock(hang_mutex_);
      release_ = true;
    }
    hang_cv_.notify_all();
    DevtoolsTest::TearDown();
  }

  std::mutex hang_mutex_;
  std::condition_variable hang_cv_;
  bool release_ = false;
};

TEST_F(DevtoolsDriverTest, StartIsIdempotentAndCloseRemovesTheTab) {
  const std::string endpoint = chromium_->endpoint();
  // Kept because driver_->tab() is null after close(), while the old id is still needed to look
  // for the target and to compare with the restarted tab.
  auto first_tab = driver_->tab();
  ASSERT_NE(first_tab, nullptr);
  EXPECT_EQ(driver_->is_running(), true);
  EXPECT_TRUE(lists(page_ids(endpoint), first_tab->id()));

  driver_->start();  // running: nothing changes
  EXPECT_EQ(driver_->tab(), first_tab);

  open("form.html");
  driver_->close();
  EXPECT_EQ(driver_->is_running(), false);
  EXPECT_EQ(driver_->tab(), nullptr);
  EXPECT_EQ(driver_->browser_handle(), nullptr);
  // The browser closes the target shortly after it accepted the request.
  const auto until = Clock::now() + std::chrono::seconds(30);
  // Polls every 50 ms for up to 30 seconds; the check after the loop decides, so a timeout shows
  // as a failure.
  while (lists(page_ids(endpoint), first_tab->id()) && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(lists(page_ids(endpoint), first_tab->id()));
  EXPECT_EQ(error_text([&] { driver_->eval_js("1"); }), "DevtoolsDriver not started");
  EXPECT_NO_THROW(driver_->close());

  // A restart opens a fresh tab in the same browser; the last address is kept. Proxies in the
  // environment stay out of the way: the endpoint is on loopback.
  const gleanstack::testing::ScopedEnv proxies = gleanstack::testing::proxies_everywhere(
      "http://127.0.0.1:" + std::to_string(gleanstack::testing::free_loopback_port()));
  driver_->start();
  ASSERT_NE(driver_->tab(), nullptr);
  EXPECT_NE(driver_->tab()->id(), first_tab->id());
  EXPECT_EQ(driver_->last_url(), page("form.html"));
  EXPECT_EQ(driver_->current_url(), "about:blank");
}

TEST_F(DevtoolsDriverTest, CloseAfterTheConnectionBrokeStillCloses) {
  // Cuts the connection beneath the driver, which still believes it is running. eval_js then
  // raises with its usual prefix, current_url gives an empty text instead, and close() must still
  // finish.
  driver_->tab()->stop();
  // rfind with position 0 can match only at the start, so this is a prefix test. The wording after
  // the prefix is left open.
  EXPECT_EQ(error_text([&] { driver_->eval_js("1"); }).rfind("eval_js 失败: ", 0), 0u);
  EXPECT_EQ(driver_->current_url(), "");
  EXPECT_NO_THROW(driver_->close());
  EXPECT_EQ(driver_->is_running(), false);
}

TEST_F(DevtoolsDriverTest, CookieJarProfileIsAppliedOnStartOnly) {
  // The fixture's driver is already running, and start() on a running driver changes nothing, so
  // the profile would be ignored without this close.
  driver_->close();
  WarningCapture warnings;
  LoginProfile jar{
      .kind = "cookie_jar",
      .cookies = Json::array({{{"name", "jar"}, {"value", "1"}, {"domain", "127.0.0.1"}}})};
  driver_->start(jar);
  EXPECT_TRUE(warnings.texts().empty());
  open("form.html");
  const Json cookies = driver_->export_cookies();
  ASSERT_EQ(cookies.size(), 1u);
  EXPECT_EQ(cookies[0]["name"], "jar");

  // Other kinds and empty jars send nothing (no warning about nothing set).
  driver_->close();
  driver_->start(LoginProfile{.kind = "chrome_profile", .cookies = Json{{"a", "1"}}});
  driver_->close();
  driver_->start(LoginProfile{.kind = "cookie_jar", .cookies = Json::object()});
  EXPECT_TRUE(warnings.texts().empty());

  // A restarted driver binds a map's cookies to the address it last navigated to.
  driver_->close();
  // start() accepts the map form, which CookieVault::resolve refuses. The tab is blank after the
  // restart, so the address comes from the earlier open("form.html").
  driver_->start(LoginProfile{.kind = "cookie_jar", .cookies = Json{{"again", "1"}}});
  EXPECT_TRUE(warnings.texts().empty());
  Json domains = Json::object();
  // export_cookies asks Network.getCookies, which answers for the current page. The tab shows the
  // blank page here, so the whole cookie store is read instead.
  const Json all = driver_->tab()->call_method("Network.getAllCookies");
  for (const auto& c : all["cookies"]) {
    domains[c["name"].get<std::string>()] = c["domain"];
  }
  EXPECT_EQ(domains["again"], "127.0.0.1");

  // A new driver has no address yet: the blank page's one gets "https://" in front
  // ("https://about:blank").
  DevtoolsDriver fresh(chromium_->endpoint());
  fresh.start(LoginProfile{.kind = "cookie_jar", .cookies = Json{{"early", "1"}}});
  EXPECT_TRUE(warnings.texts().empty());
  const Json all_fresh = fresh.tab()->call_method("Network.getAllCookies");
  for (const auto& c : all_fresh["cookies"]) {
    domains[c["name"].get<std::string>()] = c["domain"];
  }
  EXPECT_EQ(domains["early"], "about");
  fresh.close();

  // Cookies that make set_cookies fail are swallowed by start.
  driver_->close();
  // The text element makes set_cookies raise AttributeError, yet the tab stays open and usable.
  driver_->start(LoginProfile{.kind = "cookie_jar", .cookies = Json::array({"not a map"})});
  EXPECT_EQ(driver_->is_running(), true);
}

TEST_F(DevtoolsDriverTest, GotoFollowsRedirectsAndWaitsForTheFullLoad) {
  driver_->goto_url(server_.url("/redirect"), "commit");
  EXPECT_EQ(driver_->current_url(), page("form.html"));
  // The last address is the one requested, not the one the redirect led to. Cookies given as a map
  // are bound to this value, not to current_url().
  EXPECT_EQ(driver_->last_url(), server_.url("/redirect"));

  const auto before = Clock::now();
  driver_->goto_url(page("slow.html"), "load");
  // The bound lies 100 ms under the 1.5 seconds that /slow-image.gif takes, as slack for timing.
  EXPECT_GE(Clock::now() - before, std::chrono::milliseconds(1400));
  EXPECT_EQ(driver_->eval_js("document.readyState"), "complete");
  EXPECT_EQ(driver_->eval_js("document.title"), "Slow page");
}

TEST_F(DevtoolsDriverTest, RejectedNavigationRaisesAndKeepsTheLastAddress) {
  open("form.html");
  const std::string text = error_text([&] { driver_->goto_url("not an address"); });
  EXPECT_EQ(text.rfind("CDP navigate 失败: ", 0), 0u) << text;
  // Something must follow the prefix, but the reason is the browser's own wording and is not
  // pinned.
  EXPECT_GT(text.size(), std::string("CDP navigate 失败: ").size());
  EXPECT_EQ(driver_->last_url(), page("form.html"));
}

TEST_F(DevtoolsDriverTest, GotoGivesUpWaitingAtItsDeadline) {
  // The driver's own waits by default.
  const DevtoolsDriverOptions defaults;
  EXPECT_EQ(defaults.ready_timeout, std::chrono::seconds(15));
  EXPECT_EQ(defaults.ready_poll, std::chrono::milliseconds(300));
  EXPECT_EQ(defaults.selector_poll, std::chrono::milliseconds(150));

  // A separate driver with a one-second limit, so that the test need not sit through the default
  // 15 seconds.
  DevtoolsDriver quick(chromium_->endpoint(), {}, {.ready_timeout = std::chrono::seconds(1)});
  quick.start();
  const auto before = Clock::now();
  // Reaching the deadline is not an error: goto_url returns normally and records the address,
  // leaving the page still loading.
  quick.goto_url(server_.url("/hang"));
  const auto waited = Clock::now() - before;
  EXPECT_GE(waited, std::chrono::seconds(1));
  EXPECT_LT(waited, std::chrono::seconds(20));  // well before the page would finish
  EXPECT_EQ(quick.last_url(), server_.url("/hang"));
  // Proves that the deadline ended the wait, not a finished load.
  EXPECT_NE(quick.eval_js("document.readyState"), "complete");
  quick.close();
}

TEST_F(DevtoolsDriverTest, BeforeUnloadDialogIsAcceptedSoThePageCanGo) {
  driver_->goto_url(server_.url("/conformance/leave.html"));
  // A page may ask before it is left only once the user has touched it.
  driver_->tab()->call_method("Runtime.evaluate", Json{{"expression", "1"}, {"userGesture", true}});
  // Created after the first navigation, so the exact comparison below sees only what leaving the
  // page logs.
  gleanstack::testing::LogCapture logs;
  // Leaving the page raises its beforeunload dialog. Unless the driver accepts it, the navigation
  // stays blocked and form.html is not reached.
  open("form.html");
  EXPECT_EQ(driver_->current_url(), page("form.html"));
  EXPECT_EQ(logs.texts(), std::vector<std::string>{"[DevtoolsDriver] JavaScript dialog accepted: "
                                                   "type=beforeunload, message="});
}

// Interrupts wake waiting calls by a byte, and a race can leave one behind with no interrupt
// pending. Such a leftover must neither abort a call, nor cut a sleep short or make it spin, nor
// hide the next real interrupt.
TEST_F(DevtoolsDriverTest, CallsAndSleepsWorkAfterARaceOfInterruptsAndChecks) {
  using gleanstack::testing::thread_cpu_time;
  // The interrupt state is shared by the whole process, so it is cleared first and again at the
  // end.
  clear_interrupt();
  EXPECT_GT(gleanstack::testing::race_interrupts_against_checks(20000), 0);
  // The wake-up byte that such a race may leave behind, for certain.
  gleanstack::testing::leave_stale_interrupt_wakeup();

  // No interrupt is pending, so the leftover byte must be ignored and the answer must arrive
  // within the three seconds.
  const Json reply = driver_->tab()->call_method("Runtime.evaluate",
                                                 Json{{"expression", "1"}, {"returnByValue", true}},
                                                 std::chrono::milliseconds(3000));
  EXPECT_EQ(reply["result"]["value"], 1);

  gleanstack::testing::leave_stale_interrupt_wakeup();
  // CPU time tells a sleeping thread from a busy one. For a 300 ms sleep the limit is a quarter of
  // the wall time, about 75 ms; a loop woken again and again by an unread byte would use nearly
  // all of it.
  const auto cpu_before = thread_cpu_time();
  const auto start = Clock::now();
  EXPECT_NO_THROW(sleep_for(std::chrono::milliseconds(300)));
  const auto wall = Clock::now() - start;
  EXPECT_GE(wall, std::chrono::milliseconds(300));
  EXPECT_LT(thread_cpu_time() - cpu_before, wall / 4) << "the sleep spun";

  // An interrupt after a stale wake-up still ends a call that waits.
  gleanstack::testing::leave_stale_interrupt_wakeup();
  // The interrupt comes 200 ms later, when the call below is already waiting. Its promise does not
  // settle, so only the interrupt or the 30-second limit can end it, and the exception type tells
  // which one did.
  std::thread interrupter([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    request_interrupt();
  });
  EXPECT_THROW(
      driver_->tab()->call_method(
          "Runtime.evaluate", Json{{"expression", "new Promise(() => {})"}, {"awaitPromise", true}},
          std::chrono::seconds(30)),
      Interrupted);
  // Join before clearing: a request made after the clear would stay pending and break a later
  // test.
  interrupter.join();
  clear_interrupt();
}

TEST_F(DevtoolsDriverTest, EvalJsDecodesValues) {
  open("form.html");
  struct Case {
    std::string script;
    Json expected;
  };
  // A string result stays text even if it looks like JSON, as '[1,2]' shows, while objects are
  // serialised and decoded. JSON.stringify drops the function and the undefined member, and turns
  // a DOM element into {}. A declaration such as var has no completion value, so it reads as null.
  // Promises are awaited before decoding.
  const std::vector<Case> cases = {
      {"1 + 1", 2},
      {"1.5", 1.5},
      {"true", true},
      {"'[1,2]'", "[1,2]"},
      {"'价格 €'", "价格 €"},
      {"({a: 1, b: [true, null]})", Json{{"a", 1}, {"b", Json::array({true, nullptr})}}},
      {"({s: JSON.stringify({k: 1}), f: function(){}, u: undefined})", Json{{"s", "{\"k\":1}"}}},
      {"[1, 'x', {y: 2}]", Json::array({1, "x", Json{{"y", 2}}})},
      {"undefined", nullptr},
      {"null", nullptr},
      {"var unused = 3;", nullptr},
      {"document.body", Json::object()},
      {"new Promise(r => setTimeout(() => r({done: 'yes'}), 200))", Json{{"done", "yes"}}},
      {"Promise.resolve(7)", 7},
      {"document.querySelectorAll('li.item').length", 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(driver_->eval_js(c.script), c.expected) << c.script;
  }
  // A function has no JSON form: its description comes back.
  EXPECT_TRUE(driver_->eval_js("(function f(){ return 1; })").is_string());
  // A script runs once per call.
  driver_->eval_js("window.__runs = (window.__runs || 0) + 1; ({})");
  // The script above ends in an object, which takes a second command to serialise. Evaluating the
  // script again for that would have left 2 here.
  EXPECT_EQ(driver_->eval_js("window.__runs"), 1);

  // By value.
  EXPECT_EQ(driver_->eval_js("({a: [1, 2]})", {.try_stringify = false}),
            (Json{{"a", Json::array({1, 2})}}));
  EXPECT_EQ(driver_->eval_js("undefined", {.try_stringify = false}), nullptr);
  EXPECT_EQ(driver_->eval_js("'t'", {.try_stringify = false}), "t");
}

TEST_F(DevtoolsDriverTest, EvalJsReportsScriptErrors) {
  open("form.html");
  const std::string thrown = error_text([&] { driver_->eval_js("throw new Error('boom')"); });
  EXPECT_EQ(thrown.rfind("eval_js 失败: JS exception: Error: boom", 0), 0u) << thrown;
  // An evaluated script has no address, so nothing stands between "at" and the colon before the
  // line number.
  EXPECT_TRUE(Regex(" at :[0-9]+:[0-9]+$").contains(thrown)) << thrown;

  const std::string rejected =
      error_text([&] { driver_->eval_js("Promise.reject(new TypeError('no'))"); });
  // The promise is awaited, so its rejection is reported in the same form as a thrown error.
  EXPECT_EQ(rejected.rfind("eval_js 失败: JS exception: TypeError: no", 0), 0u) << rejected;

  const std::string syntax = error_text([&] { driver_->eval_js("1 +"); });
  EXPECT_EQ(syntax.rfind("eval_js 失败: JS exception: SyntaxError", 0), 0u) << syntax;

  // A thrown value need not be an Error; for a bare string only the prefix is pinned.
  const std::string plain = error_text([&] { driver_->eval_js("throw 'plain'"); });
  EXPECT_EQ(plain.rfind("eval_js 失败: JS exception: ", 0), 0u) << plain;
}

TEST_F(DevtoolsDriverTest, SnapshotKeysAndFallbacks) {
  open("light_dom.html");
  auto keys = [](const Json& map) {
    std::vector<std::string> out;
    for (auto it = map.begin(); it != map.end(); ++it) out.push_back(it.key());
    return out;
  };
  const Json full = driver_->get_tree_capture();
  EXPECT_EQ(keys(full), (std::vector<std::string>{"html", "dom_serialized", "url", "title",
                                                  "scroll_height", "total_nodes"}));
  // The markup starts at the html element, so a doctype is not part of it.
  EXPECT_EQ(full["html"].get<std::string>().rfind("<html", 0), 0u);
  EXPECT_EQ(full["url"], page("light_dom.html"));
  EXPECT_EQ(full["title"], "Light DOM page");
  EXPECT_TRUE(full["scroll_height"].is_number_integer());
  EXPECT_GT(full["scroll_height"].get<int>(), 0);
  // With a serialised DOM the total is the length of its node list. Without one, as in the bare
  // capture below, the page's elements are counted by a script instead.
  EXPECT_EQ(full["total_nodes"], full["dom_serialized"]["nodes"].size());

  const Json element_count = driver_->eval_js("document.querySelectorAll('*').length");
  const Json bare = driver_->get_tree_capture({.html = false, .dom = false});
  EXPECT_TRUE(bare["html"].is_null());
  EXPECT_TRUE(bare["dom_serialized"].is_null());
  EXPECT_EQ(bare["total_nodes"], element_count);

  const Json shot = driver_->get_tree_capture({.html = false, .dom = false, .screenshot = true});
  EXPECT_EQ(keys(shot),
            (std::vector<std::string>{"html", "dom_serialized", "url", "title", "screenshot_png",
                                      "scroll_height", "total_nodes"}));
  // Base64 of the PNG signature.
  EXPECT_EQ(shot["screenshot_png"].get<std::string>().rfind("iVBORw0KGgo", 0), 0u);

  // A failing or odd light DOM script falls back to the element count.
  const std::string saved = LIGHT_DOM_SCRIPT;
  // The driver reads this global at each capture, so the change takes effect at once. It is
  // restored before the results are checked, since later tests use the same script.
  LIGHT_DOM_SCRIPT = "throw new Error('no dom')";
  const Json failed = driver_->get_tree_capture();
  LIGHT_DOM_SCRIPT = "'just text'";
  const Json odd = driver_->get_tree_capture();
  LIGHT_DOM_SCRIPT = saved;
  EXPECT_TRUE(failed["dom_serialized"].is_null());
  EXPECT_EQ(failed["total_nodes"], element_count);
  // The unexpected text is kept as the result, but it has no node list to measure, so the total
  // comes from the element count.
  EXPECT_EQ(odd["dom_serialized"], "just text");
  EXPECT_EQ(odd["total_nodes"], element_count);
}

TEST_F(DevtoolsDriverTest, SnapshotOfUntitledAndLargePages) {
  driver_->goto_url(server_.url("/untitled"));
  // A page without a title gives an empty text, not null.
  EXPECT_EQ(driver_->get_tree_capture()["title"], "");

  driver_->goto_url(server_.url("/many"));
  const Json capture = driver_->get_tree_capture({.html = false});
  // The page has more than 5050 elements, but the serialised DOM ends at 900 nodes. total_nodes
  // then counts the nodes kept, not the elements of the page.
  EXPECT_EQ(capture["total_nodes"], 900);
  EXPECT_EQ(capture["dom_serialized"]["nodes"].size(), 900u);
}

TEST_F(DevtoolsDriverTest, ClickInputScrollAndWait) {
  open("form.html");
  driver_->click("#go");
  EXPECT_EQ(driver_->eval_js("document.body.dataset.clicks"), "1");
  driver_->click(std::nullopt, "//li[2]");
  EXPECT_EQ(driver_->eval_js("document.body.dataset.picked"), "second");
  // The XPath expression wins over the selector.
  driver_->click("#go", "//li[1]");
  // The click count is unchanged, which proves that #go was not clicked as well.
  EXPECT_EQ(driver_->eval_js("document.body.dataset.clicks"), "1");
  EXPECT_EQ(driver_->eval_js("document.body.dataset.picked"), "first");
  // A selector that matches nothing is ignored, while one the browser cannot parse raises, as the
  // next check shows.
  EXPECT_NO_THROW(driver_->click("#missing"));
  EXPECT_THROW(driver_->click("[[bad"), RuntimeError);  // evaluation errors reach the caller
  // Empty texts count as missing, just like nullopt.
  for (const auto& [selector, xpath] :
       std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>>{
           {std::nullopt, std::nullopt}, {"", ""}}) {
    try {
      driver_->click(selector, xpath);
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "click 需要 selector 或 xpath");
    }
  }

  // The quotes and the non-ASCII letters show that the text is escaped when it is put into the
  // script.
  driver_->input("#name", "新的 \"text\"");
  EXPECT_EQ(driver_->eval_js("document.getElementById('name').value"), "新的 \"text\"");
  // The page logged one input event, although clearing first means that the value is written
  // twice.
  EXPECT_EQ(driver_->eval_js("document.getElementById('log').textContent"), "input:新的 \"text\";");
  driver_->input("#name", "replaced", false);
  EXPECT_EQ(driver_->eval_js("document.getElementById('name').value"), "replaced");
  EXPECT_EQ(driver_->eval_js("document.activeElement.id"), "name");
  // `clear` adds an emptying write ahead of the final one; without it the value is still
  // replaced, in a single write.
  driver_->eval_js(
      "(function(){var el=document.getElementById('name');"
      "var d=Object.getOwnPropertyDescriptor(HTMLInputElement.prototype,'value');"
      "window.writes=[];Object.defineProperty(el,'value',{configurable:true,"
      "get:function(){return d.get.call(el);},"
      "set:function(v){window.writes.push(v);d.set.call(el,v);}});})()");
  // The property defined above sits on the element itself, records each write and passes it on to
  // the prototype's setter. Two calls give three writes: "" and "a" with clearing, then just "b".
  driver_->input("#name", "a");
  driver_->input("#name", "b", false);
  EXPECT_EQ(driver_->eval_js("window.writes"), Json::array({"", "a", "b"}));
  EXPECT_EQ(driver_->eval_js("document.getElementById('name').value"), "b");
  EXPECT_NO_THROW(driver_->input("#missing", "x"));

  const std::string position = "[window.scrollX, window.scrollY]";
  // Numbers given as text are accepted and fractions are cut off, so "10" and 20.9 become 10 and
  // 20.
  driver_->scroll(Json{{"x", "10"}, {"y", 20.9}});
  EXPECT_EQ(driver_->eval_js(position), Json::array({10, 20}));
  // A missing coordinate counts as 0, so an empty map scrolls back to the origin.
  driver_->scroll(Json::object());
  EXPECT_EQ(driver_->eval_js(position), Json::array({0, 0}));
  // Without an argument the page scrolls down, far past 1000 pixels here. An explicit null is not
  // the same thing and is refused below.
  driver_->scroll();
  EXPECT_GT(driver_->eval_js("window.scrollY").get<double>(), 1000);
  driver_->scroll("top");
  EXPECT_EQ(driver_->eval_js("window.scrollY"), 0);
  // Target names are matched exactly, so capitals make this one unknown.
  EXPECT_EQ(error_text([&] { driver_->scroll("END"); }), "未知 scroll 目标: END");
  EXPECT_EQ(error_text([&] { driver_->scroll(nullptr); }), "未知 scroll 目标: None");
  EXPECT_THROW(driver_->scroll("END"), ValueError);
  EXPECT_THROW(driver_->scroll(Json{{"x", "ten"}}), ValueError);

  EXPECT_TRUE(driver_->wait_for_selector("#hidden", 2000));
  // With a timeout of 0 the answer is false even for an element that the previous line found.
  EXPECT_FALSE(driver_->wait_for_selector("#hidden", 0));
  EXPECT_FALSE(driver_->wait_for_selector("#absent", 300));
  // An invalid selector reads as not found, whereas click() raises for one.
  EXPECT_FALSE(driver_->wait_for_selector("[[invalid", 300));
  driver_->eval_js(
      "setTimeout(function(){var d=document.createElement('div');d.id='late';"
      "document.body.appendChild(d);}, 300); 0");
  // The element is added by a timer after 300 ms, so it is absent at first and has to be found by
  // a later poll. The final 0 in the script lets eval_js return without waiting for the timer.
  EXPECT_TRUE(driver_->wait_for_selector("#late", 5000));
}

TEST_F(DevtoolsDriverTest, CookiesAreSetOneByOneAndExportedBack) {
  open("form.html");
  WarningCapture warnings;
  // An empty map, an empty list and null all mean that there is nothing to do, so none of them
  // warns.
  driver_->set_cookies(Json::object());
  driver_->set_cookies(Json::array());
  driver_->set_cookies(nullptr);
  EXPECT_TRUE(warnings.texts().empty());
  EXPECT_TRUE(driver_->export_cookies().empty());

  // A map binds to the last address; an empty name is dropped, values become text.
  driver_->set_cookies(Json{{"plain", "1"}, {"number", 5}, {"", "dropped"}});
  EXPECT_TRUE(warnings.texts().empty());
  Json by_name = Json::object();
  for (const auto& c : driver_->get_cookies_sync()) by_name[c["name"].get<std::string>()] = c;
  // Three entries went in, and the one with the empty name was dropped.
  ASSERT_EQ(by_name.size(), 2u);
  EXPECT_EQ(by_name["number"]["value"], "5");
  EXPECT_EQ(by_name["plain"]["domain"], "127.0.0.1");

  // Refused cookies are warned about; nameless and valueless ones are skipped silently.
  driver_->set_cookies(Json::array({
      {{"name", "listed"}, {"value", "v"}, {"domain", "127.0.0.1"}, {"extra", "ignored"}},
      {{"name", "bad"}, {"value", "x"}, {"expires", "soon"}},
      {{"name", "novalue"}, {"value", nullptr}},
      {{"value", "noname"}},
  }));
  ASSERT_EQ(warnings.texts().size(), 1u);
  // Only two of the four cookies are counted: "listed" is set and "bad" is refused for its textual
  // expires. Skipped ones appear in neither number.
  EXPECT_EQ(warnings.texts()[0],
            "DevtoolsDriver 部分 cookie 设置失败 total=1 failed=1 sample=['bad']");

  // The list is not empty but its only cookie is skipped, so nothing is set and the warning comes
  // with an empty list of names. An empty list above gave no warning at all.
  driver_->set_cookies(Json::array({{{"name", "novalue"}}}));
  ASSERT_EQ(warnings.texts().size(), 2u);
  EXPECT_EQ(warnings.texts()[1], "DevtoolsDriver 未成功设置任何 cookie; failed=[]");

  Json rejected = Json::array();
  // An empty url is not replaced by the last address, which would have made these cookies valid.
  // All twelve are refused, and the warning names the first ten.
  for (int i = 0; i < 12; ++i) {
    rejected.push_back({{"name", "r" + std::to_string(i)}, {"value", "x"}, {"url", ""}});
  }
  driver_->set_cookies(rejected);
  ASSERT_EQ(warnings.texts().size(), 3u);
  EXPECT_EQ(warnings.texts()[2],
            "DevtoolsDriver 未成功设置任何 cookie; failed=['r0', 'r1', 'r2', 'r3', 'r4', 'r5', "
            "'r6', 'r7', 'r8', 'r9']");

  // A non-map element fails before anything is sent.
  EXPECT_THROW(driver_->set_cookies(Json::array({{{"name", "first"}, {"value", "1"}}, "text"})),
               AttributeError);
  // Checks that the valid cookie ahead of the bad element was not stored. The three present are
  // plain, number and listed.
  const Json exported = driver_->export_cookies();
  ASSERT_EQ(exported.size(), 3u);
  for (const auto& c : exported) EXPECT_NE(c["name"], "first");

  // The exported list is accepted back as it is.
  driver_->tab()->call_method("Network.clearBrowserCookies");
  EXPECT_TRUE(driver_->export_cookies().empty());
  // Exported entries may carry keys that the set command does not take. Those are dropped on the
  // way in, so all three cookies return and no warning is added.
  driver_->set_cookies(exported);
  EXPECT_EQ(warnings.texts().size(), 3u);
  EXPECT_EQ(driver_->export_cookies().size(), 3u);
}

}  // namespace
}  // namespace gleanstack::browser
