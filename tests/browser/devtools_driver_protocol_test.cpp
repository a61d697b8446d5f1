// The commands DevtoolsDriver sends and how it reads the answers, against a scripted browser.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>

#include "gleanstack/browser/devtools_driver.h"
#include "gleanstack/core/errors.h"
#include "gleanstack/core/warnings.h"
#include "tests/browser/fake_browser.h"

namespace gleanstack::browser {
namespace {

using gleanstack::testing::FakeBrowser;

// Lists the keys in iteration order. Expectations such as name, value, url are not alphabetical,
// so they hold only while Json keeps insertion order.
std::vector<std::string> keys(const Json& map) {
  std::vector<std::string> out;
  for (auto it = map.begin(); it != map.end(); ++it) out.push_back(it.key());
  return out;
}

// A browser whose answers the test sets per method (and per expression for Runtime.evaluate).
class ScriptedBrowser {
 public:
  // The callback captures this and reads rules_ under mutex_. Both are declared before browser_,
  // so they exist before the fake browser can ask for an answer and outlive it on destruction.
  // Keep browser_ as the last member.
  ScriptedBrowser() : browser_([this](const Json& command) { return answer(command); }) {}

  // Answer for a method: a result map, or a rejection message when `reject` is set.
  void on(const std::string& method, Json result) { set(method, {false, std::move(result), {}}); }
  void reject(const std::string& method, const std::string& message) {
    set(method, {true, message, {}});
  }
  // Answer for a method made by a function of the command.
  void on(const std::string& method, std::function<Json(const Json&)> make) {
    set(method, {false, nullptr, std::move(make)});
  }
  // Runtime.evaluate of one expression answers this evaluate reply.
  void evaluates(const std::string& expression, Json result) {
    set("Runtime.evaluate:" + expression, {false, std::move(result), {}});
  }

  FakeBrowser& fake() { return browser_; }

 private:
  // One scripted answer. When make is set it wins over the other two fields; otherwise value is
  // the result map, or the message text if reject is true.
  struct Rule {
    bool reject;
    Json value;
    std::function<Json(const Json&)> make;
  };

  // Replaces an earlier rule for the same key, which lets a test change an answer halfway through.
  // The lock keeps the change apart from an answer being made at that moment.
  void set(const std::string& key, Rule rule) {
    std::lock_guard lock(mutex_);
    rules_[key] = std::move(rule);
  }

  // Looks for the most specific rule first. For Runtime.evaluate of location.href it tries
  // "Runtime.evaluate:location.href", then "Runtime.evaluate", and with neither it sends the fake
  // browser's default reply. Other methods have just the one key.
  FakeBrowser::Answer answer(const Json& command) {
    const std::string method = command["method"];
    std::string key = method;
    if (method == "Runtime.evaluate") key += ":" + command["params"].value("expression", "");
    std::lock_guard lock(mutex_);
    auto it = rules_.find(key);
    if (it == rules_.end()) it = rules_.find(method);
    if (it == rules_.end()) return {{FakeBrowser::reply(command)}};
    // The function's return value is sent as it is, so it must build a full reply or rejection
    // itself. It runs with mutex_ held and must not call on(), reject() or evaluates(), which
    // would lock the same mutex again.
    if (it->second.make) return {{it->second.make(command)}};
    if (it->second.reject) return {{FakeBrowser::rejection(command, it->second.value)}};
    return {{FakeBrowser::reply(command, it->second.value)}};
  }

  std::mutex mutex_;
  std::map<std::string, Rule> rules_;
  FakeBrowser browser_;
};

// Swaps the global warning handler for one that appends to texts, and puts the former one back on
// destruction. The handler holds this, so the object must stay in place while it is installed.
class WarningCapture {
 public:
  WarningCapture() {
    previous_ = set_warning_handler([this](const std::string& t) { texts.push_back(t); });
  }
  ~WarningCapture() { set_warning_handler(previous_); }
  std::vector<std::string> texts;

 private:
  WarningHandler previous_;
};

// Builds the result map of a Runtime.evaluate reply: the remote object sits under "result" and
// carries its text inline, so the driver needs no second command to fetch it.
Json string_value(const std::string& text) {
  return Json{{"result", {{"type", "string"}, {"value", text}}}};
}

class DevtoolsProtocolTest : public ::testing::Test {
 protected:
  // Default answers for the two expressions the driver asks for in passing. The address has no
  // scheme, which lets the cookie test see one being added, and "complete" ends goto_url's wait at
  // the first check.
  void SetUp() override {
    browser_.evaluates("location.href", string_value("//example.org/start"));
    browser_.evaluates("document.readyState", string_value("complete"));
  }

  ScriptedBrowser browser_;
};

TEST_F(DevtoolsProtocolTest, StartEnablesFourDomainsAndSurvivesRefusals) {
  browser_.reject("DOM.enable", "DOM agent is not available");
  // The extra slash is trimmed by the driver; otherwise the request path below would begin with
  // two slashes.
  DevtoolsDriver driver(browser_.fake().endpoint() + "/");
  driver.start();
  EXPECT_EQ(driver.is_running(), true);
  EXPECT_EQ(browser_.fake().http_requests(), std::vector<std::string>{"PUT /json/new?about:blank"});
  EXPECT_EQ(browser_.fake().websocket_paths(), std::vector<std::string>{"/devtools/page/F1"});
  std::vector<std::string> methods;
  for (const auto& c : browser_.fake().commands()) {
    methods.push_back(c["method"]);
    // Commands without arguments still carry params as an empty map, rather than null or no key.
    EXPECT_EQ(c["params"], Json::object());
  }
  EXPECT_EQ(methods, (std::vector<std::string>{"Page.enable", "Runtime.enable", "DOM.enable",
                                               "Network.enable"}));

  // A failing tab close is swallowed: the driver is closed all the same.
  browser_.fake().set_close_status(500);
  driver.close();
  EXPECT_EQ(driver.is_running(), false);
  EXPECT_EQ(browser_.fake().http_requests().back(), "GET /json/close/F1");
}

TEST_F(DevtoolsProtocolTest, GotoSendsTheAddressAndPollsTheReadyState) {
  // A poll step far longer than the call may take shows that none was slept.
  DevtoolsDriver driver(browser_.fake().endpoint(), {}, {.ready_poll = std::chrono::seconds(60)});
  driver.start();
  // Drops the enable commands sent by start(), so that indexes 0 and 1 below belong to goto_url.
  browser_.fake().clear_commands();
  const auto before = std::chrono::steady_clock::now();
  driver.goto_url("http://example.org/a", "domcontentloaded");
  // Complete at the first check: no sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(20));
  const auto commands = browser_.fake().commands();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0]["method"], "Page.navigate");
  EXPECT_EQ(commands[0]["params"], (Json{{"url", "http://example.org/a"}}));
  // The wait name "domcontentloaded" is not sent anywhere; the driver just reads
  // document.readyState. It asks by reference, but a string comes back inline, which is why two
  // commands suffice and no Runtime.callFunctionOn follows.
  EXPECT_EQ(commands[1]["params"], (Json{{"expression", "document.readyState"},
                                         {"returnByValue", false},
                                         {"awaitPromise", true}}));
  EXPECT_EQ(driver.last_url(), "http://example.org/a");

  // From here navigation is refused. The last address moves only when the browser accepts a
  // navigation, so it stays at /a after the attempt on /b.
  browser_.reject("Page.navigate", "Cannot navigate to invalid URL");
  try {
    driver.goto_url("http://example.org/b");
    FAIL() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "CDP navigate 失败: Cannot navigate to invalid URL");
  }
  EXPECT_EQ(driver.last_url(), "http://example.org/a");
}

TEST_F(DevtoolsProtocolTest, EvalJsReadsTheAnswers) {
  DevtoolsDriver driver(browser_.fake().endpoint());
  driver.start();
  // Returns the message of a RuntimeError, or a marker when the script succeeds. Another exception
  // type is not caught here and fails the test.
  auto error_of = [&](const std::string& script) -> std::string {
    try {
      driver.eval_js(script);
    } catch (const RuntimeError& e) {
      return e.what();
    }
    return "<no error>";
  };

  // Exception texts: description, else text, else class name, else the whole details; the
  // location only with a line number, numbers as reported.
  browser_.evaluates("e1", {{"exceptionDetails",
                             {{"text", "Uncaught"},
                              {"lineNumber", 3},
                              {"columnNumber", 7},
                              {"url", "http://x/s.js"},
                              {"exception", {{"className", "Error"}}}}}});
  EXPECT_EQ(error_of("e1"), "eval_js 失败: JS exception: Uncaught at http://x/s.js:3:7");
  browser_.evaluates("e2", {{"exceptionDetails", {{"exception", {{"className", "TypeError"}}}}}});
  EXPECT_EQ(error_of("e2"), "eval_js 失败: JS exception: TypeError");
  browser_.evaluates("e3", {{"exceptionDetails", {{"exceptionId", 1}, {"lineNumber", 0}}}});
  EXPECT_EQ(error_of("e3"),
            "eval_js 失败: JS exception: {'exceptionId': 1, 'lineNumber': 0} at :0:None");
  // The evaluate itself succeeds and hands out an objectId; the second command, which serialises
  // that object, is the one refused. The error therefore lacks the "JS exception" part.
  browser_.reject("Runtime.callFunctionOn", "Could not find object with given id");
  browser_.evaluates("obj", {{"result", {{"type", "object"}, {"objectId", "o-1"}}}});
  EXPECT_EQ(error_of("obj"), "eval_js 失败: Could not find object with given id");

  // Stringify mode: the referenced value is serialised once, by reference.
  browser_.on("Runtime.callFunctionOn", {{"result", {{"type", "string"}, {"value", "not json"}}}});
  browser_.fake().clear_commands();
  // The serialised text is normally parsed as JSON. When that fails, the raw text is returned
  // instead of an error.
  EXPECT_EQ(driver.eval_js("obj"), "not json");
  const auto calls = browser_.fake().commands("Runtime.callFunctionOn");
  ASSERT_EQ(calls.size(), 1u);
  // The object is named twice: objectId selects where the function runs, and the argument passes
  // the same object in as x.
  EXPECT_EQ(calls[0]["params"],
            (Json{{"objectId", "o-1"},
                  {"functionDeclaration", "function(x){return JSON.stringify(x);}"},
                  {"arguments", Json::array({{{"objectId", "o-1"}}})},
                  {"returnByValue", true},
                  {"awaitPromise", true}}));
  // A value that is not text needs no parsing and is returned as it came. A reply with no result
  // at all, next, reads as null.
  browser_.on("Runtime.callFunctionOn", {{"result", {{"type", "number"}, {"value", 4}}}});
  EXPECT_EQ(driver.eval_js("obj"), 4);
  browser_.on("Runtime.callFunctionOn", Json::object());
  EXPECT_EQ(driver.eval_js("obj"), nullptr);
  // This remote object has neither a value nor an objectId to serialise, so its description is the
  // answer.
  browser_.evaluates("fn", {{"result", {{"type", "function"}, {"description", "function f(){}"}}}});
  EXPECT_EQ(driver.eval_js("fn"), "function f(){}");
  browser_.evaluates("nul",
                     {{"result", {{"type", "object"}, {"subtype", "null"}, {"value", nullptr}}}});
  EXPECT_EQ(driver.eval_js("nul"), nullptr);

  // Plain mode: the value as sent, else the remote object itself.
  const Json remote = {{"type", "object"}, {"className", "Window"}};
  browser_.evaluates("win", {{"result", remote}});
  EXPECT_EQ(driver.eval_js("win", {.try_stringify = false}), remote);
  browser_.fake().clear_commands();
  // try_stringify = false turns returnByValue on, and await_promise is passed straight through as
  // awaitPromise.
  driver.eval_js("win", {.await_promise = false, .try_stringify = false});
  EXPECT_EQ(browser_.fake().commands()[0]["params"],
            (Json{{"expression", "win"}, {"returnByValue", true}, {"awaitPromise", false}}));
}

// A part of the snapshot that cannot be read must not lose the rest. The refused screenshot simply
// leaves out its key, while html and dom_serialized keep theirs although they were not requested.
TEST_F(DevtoolsProtocolTest, SnapshotReadsFailSoftly) {
  DevtoolsDriver driver(browser_.fake().endpoint());
  driver.start();
  browser_.reject("Page.captureScreenshot", "Unable to capture");
  browser_.evaluates("document.title", string_value(""));
  // The count arrives as the text "12" and must leave the capture as the number 12.
  browser_.evaluates("document.querySelectorAll('*').length", string_value("12"));
  // The height read answers a text: no scroll_height.
  const Json capture = driver.get_tree_capture({.html = false, .dom = false, .screenshot = true});
  EXPECT_EQ(keys(capture),
            (std::vector<std::string>{"html", "dom_serialized", "url", "title", "total_nodes"}));
  // The address is reported as the page gave it; the scheme is added only when cookies are bound
  // to it.
  EXPECT_EQ(capture["url"], "//example.org/start");
  EXPECT_EQ(capture["title"], "");
  EXPECT_EQ(capture["total_nodes"], 12);
  EXPECT_TRUE(browser_.fake().commands("Page.captureScreenshot")[0]["params"] ==
              (Json{{"format", "png"}, {"fromSurface", true}}));
}

TEST_F(DevtoolsProtocolTest, CookieCommandsCarryOnlyTheProtocolKeys) {
  DevtoolsDriver driver(browser_.fake().endpoint());
  driver.start();
  WarningCapture warnings;

  // Without a last address the tab's one is used, with "https:" in front of "//".
  browser_.fake().clear_commands();
  // Of four entries three are sent, since the one with an empty name is dropped. In this map form
  // null is not skipped: it becomes the text "None", as 5 becomes "5".
  driver.set_cookies(Json{{"a", "1"}, {"", "dropped"}, {"n", 5}, {"z", nullptr}});
  const auto sent = browser_.fake().commands("Network.setCookie");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0]["params"],
            (Json{{"name", "a"}, {"value", "1"}, {"url", "https://example.org/start"}}));
  EXPECT_EQ(keys(sent[0]["params"]), (std::vector<std::string>{"name", "value", "url"}));
  EXPECT_EQ(sent[1]["params"]["value"], "5");
  EXPECT_EQ(sent[2]["params"]["value"], "None");

  // Maps: none values dropped, "path" added, "url" only without domain or url, other keys gone.
  driver.goto_url("http://shop.example/list");
  browser_.fake().clear_commands();
  driver.set_cookies(Json::array({
      {{"name", "d"},
       {"value", "1"},
       {"domain", ".shop.example"},
       {"size", 2},
       {"secure", nullptr}},
      {{"name", "u"}, {"value", "2"}, {"url", "http://other.example/"}, {"path", "/x"}},
      {{"value", "3"}, {"name", "t"}, {"httpOnly", true}, {"expires", 1.5e9}},
  }));
  const auto listed = browser_.fake().commands("Network.setCookie");
  ASSERT_EQ(listed.size(), 3u);
  // size is not a protocol key and secure is null, so both vanish. The domain already binds the
  // cookie, so no url is added, but path still defaults to "/".
  EXPECT_EQ(listed[0]["params"],
            (Json{{"name", "d"}, {"value", "1"}, {"domain", ".shop.example"}, {"path", "/"}}));
  EXPECT_EQ(
      listed[1]["params"],
      (Json{{"name", "u"}, {"value", "2"}, {"url", "http://other.example/"}, {"path", "/x"}}));
  // The caller's key order is kept, value before name here, and the added url and path come last.
  EXPECT_EQ(keys(listed[2]["params"]),
            (std::vector<std::string>{"value", "name", "httpOnly", "expires", "url", "path"}));
  EXPECT_EQ(listed[2]["params"]["url"], "http://shop.example/list");
  EXPECT_TRUE(warnings.texts.empty());

  // Twenty cookies, twelve refused: one warning with the successes and the first ten names.
  browser_.on("Network.setCookie", [](const Json& command) {
    return command["params"].value("domain", "") == "bad"
               ? FakeBrowser::rejection(command, "Sanitizing cookie failed")
               : FakeBrowser::reply(command, {{"success", true}});
  });
  Json many = Json::array();
  for (int i = 0; i < 20; ++i) {
    // i % 5 < 3 picks 0, 1, 2, 5, 6, 7, 10, 11, 12, 15, 16 and 17: twelve refused and eight set.
    // The sample stops after ten names, at c15, so c16 and c17 appear only in the count.
    many.push_back(
        {{"name", "c" + std::to_string(i)}, {"value", "v"}, {"domain", i % 5 < 3 ? "bad" : "ok"}});
  }
  driver.set_cookies(many);
  ASSERT_EQ(warnings.texts.size(), 1u);
  EXPECT_EQ(warnings.texts[0],
            "DevtoolsDriver 部分 cookie 设置失败 total=8 failed=12 sample=['c0', 'c1', 'c2', 'c5', "
            "'c6', 'c7', 'c10', 'c11', 'c12', 'c15']");

  // This replaces the function rule above, so c3 is now refused too although its domain is "ok".
  // With no success left, the warning changes to its other wording, without counts.
  browser_.reject("Network.setCookie", "Sanitizing cookie failed");
  driver.set_cookies(Json::array({many[0], many[3]}));
  ASSERT_EQ(warnings.texts.size(), 2u);
  EXPECT_EQ(warnings.texts[1], "DevtoolsDriver 未成功设置任何 cookie; failed=['c0', 'c3']");
}

TEST_F(DevtoolsProtocolTest, ExportedCookiesAreTheBrowsersListOrEmpty) {
  DevtoolsDriver driver(browser_.fake().endpoint());
  driver.start();
  const Json cookies = Json::array({{{"name", "a"}, {"value", "1"}, {"domain", "x"}}});
  browser_.on("Network.getCookies", {{"cookies", cookies}});
  EXPECT_EQ(driver.export_cookies(), cookies);
  EXPECT_EQ(driver.get_cookies_sync(), cookies);
  // A reply without "cookies", or with something other than a list there, reads as no cookies. A
  // refused command, below, gives the same empty array, so callers can loop over the result
  // without checking it.
  for (const Json& answer : {Json::object(), Json{{"cookies", "no list"}}}) {
    browser_.on("Network.getCookies", answer);
    EXPECT_EQ(driver.export_cookies(), Json::array());
  }
  browser_.reject("Network.getCookies", "no");
  EXPECT_EQ(driver.export_cookies(), Json::array());
}

}  // namespace
}  // namespace gleanstack::browser
