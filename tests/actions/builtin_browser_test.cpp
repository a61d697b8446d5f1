// The builtin browser actions on real Chromium through the DevTools driver.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "gleanstack/actions/base.h"
#include "gleanstack/actions/builtin.h"
#include "gleanstack/actions/executor.h"
#include "gleanstack/actions/registry.h"
#include "gleanstack/browser/devtools_driver.h"
#include "gleanstack/core/errors.h"
#include "tests/support/chromium.h"
#include "tests/support/http_server.h"

namespace gleanstack::actions {
namespace {

// The DevTools driver, counting its scroll calls.
class CountingDriver : public browser::DevtoolsDriver {
 public:
  using DevtoolsDriver::DevtoolsDriver;
  // Counts before forwarding, so a call that throws is counted too. The default is repeated
  // because C++ takes default arguments from the static type of the call.
  void scroll(const Json& to = "end") override {
    ++scrolls;
    DevtoolsDriver::scroll(to);
  }
  int scrolls = 0;
};

class BuiltinTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<testing::TestServer>();
    // Gives the navigation test an address that differs from the one finally reached.
    server_->server().Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/actions/form.html");
    });
    server_->start();
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    GLEANSTACK_REQUIRE_CHROMIUM();
    driver_ = std::make_shared<CountingDriver>(testing::shared_chromium().endpoint());
    driver_->start();
    ctx_.browser = driver_;
    driver_->goto_url(form_, "load");
  }
  void TearDown() override {
    // TearDown also runs when SetUp stops early, and driver_ is then still null.
    if (driver_) driver_->close();
  }

  Json js(const std::string& script) { return driver_->eval_js(script); }
  Json& pad() { return ctx_.scratchpad(); }

  static inline std::unique_ptr<testing::TestServer> server_;
  std::shared_ptr<CountingDriver> driver_;
  ExecContext ctx_;
  // Can use server_ because the suite's set-up runs before the first fixture object is
  // constructed.
  const std::string form_ = server_->url("/actions/form.html");
};

TEST_F(BuiltinTest, NavigateReportsTheAddressReached) {
  // Leaves the form that SetUp opened, so the address reported next cannot be left over from
  // there.
  driver_->goto_url("about:blank", "load");
  EXPECT_EQ(act_navigate(ctx_, {{"url", form_}}), (Json{{"url", form_}}));
  // A wait state the driver does not know is passed on all the same.
  EXPECT_EQ(act_navigate(ctx_, {{"url", server_->url("/redirect")}, {"wait", "bogus"}}),
            (Json{{"url", form_}}));
  // Only web addresses are opened.
  for (const char* address : {"file:///etc/passwd", "javascript:alert(1)", "about:blank"}) {
    EXPECT_THROW(act_navigate(ctx_, {{"url", address}}), ValueError) << address;
  }
  // The refused addresses must leave the page where the redirect took it.
  EXPECT_EQ(driver_->current_url(), form_);
}

TEST_F(BuiltinTest, ClickReportsTheSelectorUnlessItIsEmpty) {
  struct Case {
    Json params;
    Json clicked;
    Json hits;  // what the driver clicked: its xpath wins over the selector
  };
  const std::string xpath = "//button[@id='b']";
  // In the third case both targets are given: the report names the selector "#a", yet the click
  // lands on button b, which the xpath finds. An empty selector counts as absent, so the second
  // case reports the xpath.
  const Case cases[] = {
      {{{"selector", "#a"}}, "#a", Json{"a"}},
      {{{"selector", ""}, {"xpath", xpath}}, xpath, Json{"b"}},
      {{{"selector", "#a"}, {"xpath", xpath}}, "#a", Json{"b"}},
  };
  for (const Case& c : cases) {
    // Empties the page's list, so that a click of the case before is not compared again.
    js("window.clicks = []");
    EXPECT_EQ(act_click(ctx_, c.params), (Json{{"clicked", c.clicked}})) << c.params;
    EXPECT_EQ(js("window.clicks"), c.hits) << c.params;
  }
  EXPECT_THROW(act_click(ctx_, Json::object()), ValueError);
}

TEST_F(BuiltinTest, TypeReportsTheCharactersTyped) {
  // The text has seven characters but ten bytes in UTF-8, so a byte count would fail here.
  EXPECT_EQ(act_type(ctx_, {{"selector", "#q"}, {"text", "h\u00e9llo \u4e16"}}),
            (Json{{"typed", 7}}));
  EXPECT_EQ(js("document.getElementById('q').value"), "h\u00e9llo \u4e16");
  // The count is for the text of this call, whatever the field held before.
  EXPECT_EQ(act_type(ctx_, {{"selector", "#q"}, {"text", "x"}, {"clear", ""}}),
            (Json{{"typed", 1}}));
  // Without text the field is emptied.
  EXPECT_EQ(act_type(ctx_, {{"selector", "#q"}}), (Json{{"typed", 0}}));
  EXPECT_EQ(js("document.getElementById('q').value"), "");
}

TEST_F(BuiltinTest, ScrollRepeatsAtLeastOnce) {
  struct Case {
    Json repeat;  // null: absent
    int calls;
    Json scrolled;
  };
  // The report gives repeat after conversion, while the number of scrolls is at least one: -3 is
  // reported as -3 but scrolls once. The text "3" is read as a number, 2.9 is cut to 2, and an
  // absent repeat counts as 1.
  const Case cases[] = {{nullptr, 1, 1}, {0, 1, 0}, {-3, 1, -3}, {"3", 3, 3}, {2.9, 2, 2}};
  for (const Case& c : cases) {
    driver_->scrolls = 0;
    Json p = Json::object();
    if (!c.repeat.is_null()) p["repeat"] = c.repeat;
    EXPECT_EQ(act_scroll(ctx_, p), (Json{{"scrolled", c.scrolled}})) << c.repeat;
    EXPECT_EQ(driver_->scrolls, c.calls) << c.repeat;
  }
  // Shows that the page did move down, without which the return to 0 below would prove nothing.
  EXPECT_GT(js("window.scrollY").get<int>(), 1000);
  act_scroll(ctx_, {{"to", "top"}});
  EXPECT_EQ(js("window.scrollY"), 0);
  // The driver takes a position map although the schema declares a text.
  act_scroll(ctx_, {{"to", {{"x", 0}, {"y", 100}}}});
  EXPECT_EQ(js("window.scrollY"), 100);
  EXPECT_THROW(act_scroll(ctx_, {{"to", "middle"}}), ValueError);
}

TEST_F(BuiltinTest, ExtractHtmlStoresTheMarkupAndCountsItsBytes) {
  // The expected markup is taken from the page itself, because the browser's serialised form can
  // differ from the source file.
  const std::string markup = js("document.documentElement.outerHTML").get<std::string>();
  const Json result = act_extract_html(ctx_, Json::object());
  // size() counts UTF-8 bytes. The page holds Chinese text, as checked below, so a count of
  // characters would give a smaller number.
  EXPECT_EQ(result, (Json{{"as", "html"}, {"bytes", markup.size()}}));
  EXPECT_EQ(pad()["html"], markup);
  // Each Chinese character counts three bytes.
  EXPECT_NE(markup.find("\u4f60\u597d\uff0c\u4e16\u754c"), std::string::npos);

  // A marker under the default key shows that "as" sends the markup elsewhere and leaves this
  // entry alone.
  pad()["html"] = "kept";
  EXPECT_EQ(act_extract_html(ctx_, {{"as", "page"}, {"screenshot", true}}),
            (Json{{"as", "page"}, {"bytes", markup.size()}}));
  EXPECT_EQ(pad()["page"], markup);
  EXPECT_EQ(pad()["html"], "kept");
}

TEST_F(BuiltinTest, EvalJsStoresTheValue) {
  // The old value shows that a script result of undefined is stored as null and does not just
  // leave the entry unchanged.
  pad()["js_result"] = "old";
  EXPECT_EQ(act_eval_js(ctx_, {{"script", "undefined"}}), (Json{{"as", "js_result"}}));
  EXPECT_TRUE(pad()["js_result"].is_null());
  // The parentheses make the braces an object; without them the script would start with a block.
  EXPECT_EQ(act_eval_js(ctx_, {{"script", "({a: [1, '\u4e2d'], t: document.title})"}, {"as", "v"}}),
            (Json{{"as", "v"}}));
  EXPECT_EQ(pad()["v"], (Json{{"a", {1, "\u4e2d"}}, {"t", "Form"}}));
  EXPECT_THROW(act_eval_js(ctx_, {{"script", "throw new Error('boom')"}}), RuntimeError);
}

TEST_F(BuiltinTest, WaitForSelectorReportsATimeOutAsNotOk) {
  const auto start = std::chrono::steady_clock::now();
  // The timeout is given as text and still works. Running out of time is a normal result with "ok"
  // false, not an exception.
  EXPECT_EQ(act_wait_for_selector(ctx_, {{"selector", "#x"}, {"timeout_ms", "500"}}),
            (Json{{"selector", "#x"}, {"ok", false}}));
  // Only a lower bound is checked, with 50 ms of slack, so a slow machine cannot fail it.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(450));
  // Going on at "domcontentloaded" lets the wait start before the page has finished loading.
  driver_->goto_url(server_->url("/actions/late.html"), "domcontentloaded");
  EXPECT_EQ(act_wait_for_selector(ctx_, {{"selector", "#late"}, {"timeout_ms", 5000}}),
            (Json{{"selector", "#late"}, {"ok", true}}));
}

TEST_F(BuiltinTest, AStepListDrivesThePage) {
  auto registry = std::make_shared<ActionRegistry>();
  registry->register_all(BUILTINS);
  ActionExecutor executor(registry);
  // The steps share one page and one context, so the eval_js step can read what the type and click
  // steps did. The third step has no target and fails, which must not stop the rest.
  const Json reports = executor.execute(
      Json::array({
          {{"name", "navigate"}, {"params", {{"url", form_}}}},
          {{"name", "type"}, {"params", {{"selector", "#q"}, {"text", "chairs"}}}},
          {{"name", "click"}, {"params", Json::object()}},
          {{"name", "click"}, {"params", {{"selector", "#b"}}}},
          {{"name", "eval_js"},
           {"params", {{"script", "[document.getElementById('q').value, window.clicks]"}}}},
          {{"name", "wait_for_selector"}, {"params", {{"selector", "#tall"}}}},
      }),
      ctx_);
  ASSERT_EQ(reports.size(), 6u);
  EXPECT_EQ(reports[2]["ok"], false);
  EXPECT_EQ(reports[2]["error"], "click 需要 selector 或 xpath");
  for (const std::size_t i : {0u, 1u, 3u, 4u, 5u}) EXPECT_EQ(reports[i]["ok"], true) << i;
  // Only "b" is in the click list, so the failed click touched nothing. The step named no "as", so
  // its value is under the default key.
  EXPECT_EQ(pad()["js_result"], (Json{"chairs", {"b"}}));
  // The inner "ok" says whether the element was found. A wait that times out returns normally, so
  // the report's own "ok" would be true then as well.
  EXPECT_EQ(reports[5]["result"], (Json{{"selector", "#tall"}, {"ok", true}}));
}

}  // namespace
}  // namespace gleanstack::actions
