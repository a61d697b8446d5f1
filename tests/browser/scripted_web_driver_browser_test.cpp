// ScriptedWebDriver's page operations and cookies against headless Chromium, on pages of a
// local test server; the tests share one running driver.
#include <gtest/gtest.h>

#include <map>

#include "gleanstack/core/errors.h"
#include "tests/browser/scripted_web_driver_fixture.h"

namespace gleanstack::browser {
namespace {

using playwright::PlaywrightError;
using playwright::PlaywrightTimeoutError;

// ---- page operations ------------------------------------------------------------------------

TEST_F(ScriptedWebDriverTest, GotoWaitsForTheRequestedState) {
  ScriptedWebDriver d(options());
  d.start();
  // The server holds back what the requested state does not wait for: the end of the document,
  // the image that the load event waits for, or the fetch that a network at rest waits for
  // (let through once the page has loaded).
  struct Case {
    const char* wait;
    const char* ready;  // the document's state when goto returns
    bool fetched;       // the fetch was answered
  };
  const std::vector<Case> cases = {
      {"commit", "loading", false},      {"domcontentloaded", "interactive", false},
      {"load", "complete", false},       {"LOAD", "complete", false},
      {"networkidle", "complete", true}, {"something else", "complete", true},
      {"none", "complete", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wait);
    const std::string page = std::to_string(++n);
    const std::string ready = c.ready;
    held_.hold(page, {.rest = ready == "loading",
                      .image = ready != "complete",
                      .fetch = !c.fetched,
                      .fetch_until_load = c.fetched});
    const std::string url = server_.url("/held/page?n=" + page);
    d.goto_url(url, c.wait);
    const Json state = d.eval_js("({url: location.href, ready: document.readyState})");
    EXPECT_EQ(state["url"], url);
    EXPECT_EQ(state["ready"], c.ready);
    EXPECT_EQ(held_.answered(page), c.fetched);
    held_.release();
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
  ScriptedWebDriver& d = shared();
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
  // IHDR: the full page is 2000 CSS pixels high, far more than the 720 of the viewport.
  const std::uint32_t height = (png[20] << 24) | (png[21] << 16) | (png[22] << 8) | png[23];
  EXPECT_GE(height, 2000u);

  d.select_frame(1);
  const Json framed = d.get_tree_capture();
  EXPECT_EQ(framed["url"], page_url());
  EXPECT_EQ(framed["title"], "Playwright Fixture");
  EXPECT_NE(framed["html"].get<std::string>().find("Fixture page body"), std::string::npos);
}

TEST_F(ScriptedWebDriverTest, ClickInputAndScroll) {
  ScriptedWebDriver& d = shared();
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
}

TEST_F(ScriptedWebDriverTest, FramesBindByIndexAndBySelector) {
  ScriptedWebDriver& d = shared();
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
  EXPECT_TRUE(d.wait_for_selector("#inner", 5000));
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
}

TEST_F(ScriptedWebDriverTest, MissingElementsTimeOutAtTheDriversDefault) {
  ScriptedWebDriver d(quick_options());
  d.start();
  d.goto_url(page_url());
  try {
    d.click("#missing");
    FAIL() << "no error";
  } catch (const PlaywrightTimeoutError& e) {
    EXPECT_EQ(e.message(), "Timeout 3000ms exceeded.");
  }
  // A frame selection that times out keeps the frame bound before.
  d.select_frame(1);
  EXPECT_THROW(d.select_frame("#missing"), PlaywrightTimeoutError);
  EXPECT_EQ(d.eval_js("window.frameMarker"), "child-frame");
  d.close();
}

TEST_F(ScriptedWebDriverTest, EvalJsAnswersPlainValues) {
  ScriptedWebDriver& d = shared();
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
}

TEST_F(ScriptedWebDriverTest, WaitForSelectorAnswersTrueOrFalse) {
  ScriptedWebDriver& d = shared();
  d.goto_url(page_url(), "commit");
  EXPECT_TRUE(d.wait_for_selector("#late", 5000));  // added by the page after 300 ms
  EXPECT_TRUE(d.wait_for_selector("#heading"));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(d.wait_for_selector("#never", 300));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));
  EXPECT_FALSE(d.wait_for_selector("!!!bad", 300));
}

// ---- cookies ----------------------------------------------------------------------------

TEST_F(ScriptedWebDriverTest, CookiesAreSetAndExported) {
  ScriptedWebDriver& d = shared();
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

  // Exported cookies go back in unchanged.
  d.context().clear_cookies();
  EXPECT_EQ(d.export_cookies(), Json::array());
  d.set_cookies(cookies);
  EXPECT_EQ(d.export_cookies(), cookies);
}

}  // namespace
}  // namespace gleanstack::browser
