// AgenticWebDriver on real Chromium through the package's own session library. The behaviours
// it shares with the other drivers are in the conformance table; these are its own.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "gleanstack/browser/agent_browser.h"
#include "gleanstack/browser/agentic_web_driver.h"
#include "gleanstack/core/errors.h"
#include "tests/support/chromium.h"
#include "tests/support/error_text.h"
#include "tests/support/http_server.h"
#include "tests/support/paths.h"
#include "tests/support/process_tree.h"

namespace gleanstack::browser {
namespace {

using agent::Later;
using agent::PagePtr;

using gleanstack::testing::message_of;

// Runs AgenticWebDriver against a local server in real Chromium and checks its shutdown, cookies,
// frames and waiting. The server lasts for the whole suite, as does the driver behind shared(),
// which is started on first use and put back to a blank page without cookies on every call. The
// first test starts a driver of its own because it has to close it. PollingPage and PollingSession
// wrap the shared session and report fewer members, which moves the driver onto its own polling.
class AgenticBrowserTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<gleanstack::testing::TestServer>();
    server_->start();
  }
  static void TearDownTestSuite() {
    // The pointer is empty when no test has asked for the shared driver. The driver is closed
    // before the server its pages came from goes away.
    if (shared_) shared_->close();
    shared_.reset();
    server_.reset();
  }
  void SetUp() override {
    GLEANSTACK_REQUIRE_CHROMIUM();
    if (playwright::PlaywrightOptions::default_node_path().empty()) {
      // A fatal failure or a skip in SetUp keeps the test body from running, so the bodies can
      // take Chromium and node for granted.
      if (gleanstack::testing::in_ci()) FAIL() << "node was not found at configure time";
      GTEST_SKIP() << "node was not found at configure time";
    }
  }

  static std::string url(const std::string& path) { return server_->url(path); }

  // The program's one started driver, on a blank page without cookies.
  static AgenticWebDriver& shared() {
    // Created on demand, so a suite that is skipped never starts a browser.
    if (!shared_) {
      shared_ = std::make_unique<AgenticWebDriver>([](const std::optional<LoginProfile>& profile) {
        agent_browser::BrowserSessionOptions options;
        options.driver.default_timeout_ms = 10000;  // a page load on a busy machine
        return std::make_shared<agent_browser::BrowserSession>(profile, options);
      });
      shared_->start();
    }
    // This happens on every call. A test should call shared() once and keep the reference, since a
    // second call drops its page and its cookies.
    shared_->goto_url("about:blank", "load");
    // The cast holds because the factory above makes this class. The cookies belong to the browser
    // context, so leaving the page would not remove them.
    std::dynamic_pointer_cast<agent_browser::BrowserSession>(shared_->agent_session())
        ->browser_context()
        .clear_cookies();
    return *shared_;
  }

  static inline std::unique_ptr<gleanstack::testing::TestServer> server_;
  static inline std::unique_ptr<AgenticWebDriver> shared_;
};

TEST_F(AgenticBrowserTest, FindsTheSessionLibraryBesideItselfAndLeavesNoProcessBehind) {
  AgenticWebDriver d;
  d.start();
  const auto session = std::dynamic_pointer_cast<agent_browser::BrowserSession>(d.agent_session());
  ASSERT_NE(session, nullptr);
  const gleanstack::testing::Proc node = gleanstack::testing::proc(session->driver_pid());
  // Taken while the browser is still running: after close() there would be no tree left to list,
  // and the check for leftovers needs these processes.
  const auto browser_processes = gleanstack::testing::descendants(node.pid);
  EXPECT_FALSE(browser_processes.empty());

  EXPECT_EQ(d.current_url(), "about:blank");
  // The wait name is given in capitals and must be accepted like "load".
  d.goto_url(url("/conformance/page.html"), "LOAD");
  EXPECT_EQ(d.eval_js("1 + 1"), 2);
  // The script returns a promise that settles after 20 ms. The driver has to wait for it and give
  // back the title, not the promise.
  EXPECT_EQ(d.eval_js("new Promise(r => setTimeout(() => r(document.title), 20))"),
            "Conformance page");
  d.close();
  EXPECT_TRUE(gleanstack::testing::reaped(node));
  EXPECT_TRUE(gleanstack::testing::all_gone(browser_processes));
  EXPECT_EQ(message_of([&] { d.eval_js("1"); }), "AgenticWebDriver not started");
}

TEST_F(AgenticBrowserTest, NameToValueCookiesGoToTheDefaultDomain) {
  AgenticWebDriver& d = shared();
  // The number 7 goes in as a number and comes back as the text "7".
  d.set_cookies(Json{{"sid", "abc"}, {"n", 7}});
  // Keyed by name, so the comparison does not depend on the order in which the context lists its
  // cookies.
  std::map<std::string, Json> by_name;
  for (const Json& c : d.get_cookies_sync()) {
    by_name[c["name"].get<std::string>()] =
        Json{{"value", c["value"]}, {"domain", c["domain"]}, {"path", c["path"]}};
  }
  EXPECT_EQ(by_name, (std::map<std::string, Json>{
                         {"n", {{"value", "7"}, {"domain", ".jd.com"}, {"path", "/"}}},
                         {"sid", {{"value", "abc"}, {"domain", ".jd.com"}, {"path", "/"}}}}));

  // What the context gives back is taken back as it is, and a list reaches the page.
  const Json exported = d.export_cookies();
  // The cookies are already there, so setting them again must replace them and leave the count as
  // it was.
  d.set_cookies(exported);
  EXPECT_EQ(d.export_cookies().size(), exported.size());
  // This entry brings its own url and does not go to the default domain. On the test page
  // document.cookie therefore shows only this one, while the context holds three: n, sid and
  // local.
  d.set_cookies(Json::array({Json{{"name", "local"}, {"value", "1"}, {"url", url("/")}}}));
  d.goto_url(url("/conformance/page.html"), "load");
  EXPECT_EQ(d.eval_js("document.cookie"), "local=1");
  EXPECT_EQ(d.get_cookies_sync().size(), 3u);
  // Cookies that the context refuses raise its error.
  EXPECT_THROW(d.set_cookies(Json::array({Json{{"name", "x"}, {"value", "1"}}})), std::exception);
  // Nothing to set is no error.
  d.set_cookies(Json::object());
  d.set_cookies(Json::array());
  // A value that is itself a map sets no cookie, and the count stays at 3.
  d.set_cookies(Json{{"m", Json{{"name", "m"}}}});
  EXPECT_EQ(d.get_cookies_sync().size(), 3u);
}

TEST_F(AgenticBrowserTest, FramesAreNeverSwitched) {
  AgenticWebDriver& d = shared();
  d.goto_url(url("/conformance/page.html"), "load");
  const std::string not_global =
      "全局切换 page->frame 的语义不稳定，建议在上层使用 frame_locator。";
  EXPECT_EQ(message_of([&] { d.select_frame(0); }), not_global);  // the page itself
  EXPECT_EQ(message_of([&] { d.select_frame(1); }), not_global);
  // The page has two frames, itself at 0 and its child at 1, so 2 is the first index out of range.
  // A negative index is not counted from the end.
  EXPECT_EQ(message_of([&] { d.select_frame(2); }), "未找到目标 frame");
  EXPECT_EQ(message_of([&] { d.select_frame(-1); }), "未找到目标 frame");
  EXPECT_EQ(message_of([&] { d.select_frame("#child"); }),
            "建议在上层算子中使用 FrameLocator 执行元素操作；这里不做全局切换。");
  EXPECT_EQ(message_of([&] { d.select_frame(nullptr); }),
            "select_frame 仅支持 int 索引或 iframe CSS 选择器");
  EXPECT_THROW(d.select_frame(0), NotImplementedError);
  EXPECT_THROW(d.select_frame(2), RuntimeError);
  // Neither an index nor a selector. This is a ValueError, unlike the RuntimeError for an index
  // that finds no frame.
  EXPECT_THROW(d.select_frame(Json::array()), ValueError);
  // Everything still acts on the top document.
  EXPECT_EQ(d.eval_js("window.frameMarker"), nullptr);
  // The title is reported even with html and dom switched off, and it is that of the top document.
  EXPECT_EQ(d.get_tree_capture({.html = false, .dom = false})["title"], "Conformance page");
}

// A page that hides the library's own wait, so the driver polls in the page instead.
class PollingPage : public agent::Page {
 public:
  explicit PollingPage(PagePtr inner) : inner_(std::move(inner)) {}
  // The driver goes by this answer when it chooses how to wait. With only navigation and scripts
  // on offer, it has to look for the selector through evaluate().
  bool has(agent::PageMember member) const override {
    return member == agent::PageMember::kGoto || member == agent::PageMember::kEvaluate;
  }
  std::string url() const override { return inner_->url(); }
  Later<Json> evaluate(const std::string& script) override { return inner_->evaluate(script); }
  Later<void> goto_url(const std::string& url, const std::string& wait_until) override {
    return inner_->goto_url(url, wait_until);
  }

 private:
  PagePtr inner_;
};

// The shared driver's session seen through PollingPage; it neither starts nor closes it.
class PollingSession : public agent::Session {
 public:
  explicit PollingSession(agent::SessionPtr inner) : inner_(std::move(inner)) {}
  // With no member on offer the driver does not call start or close here, so the driver built on
  // this session can be closed while the shared one keeps running.
  bool has(agent::SessionMember) const override { return false; }
  std::optional<PagePtr> page() const override {
    // Wraps the inner page anew on every request. value() throws if the inner session has no page,
    // so the shared driver must be started first.
    return std::make_shared<PollingPage>(inner_->page().value());
  }

 private:
  agent::SessionPtr inner_;
};

TEST_F(AgenticBrowserTest, WaitForSelectorWithoutTimeLooksOnceAtOnce) {
  AgenticWebDriver& d = shared();
  d.goto_url(url("/conformance/page.html"), "load");
  EXPECT_TRUE(d.wait_for_selector("#heading", 0));
  EXPECT_FALSE(d.wait_for_selector("#never", 0));
  // A negative time counts as none and is not an error.
  EXPECT_FALSE(d.wait_for_selector("#never", -5));
  EXPECT_FALSE(d.wait_for_selector("#hidden", 0));  // the library waits for a visible element
}

TEST_F(AgenticBrowserTest, WaitForSelectorPollsThePageWithoutALibraryWait) {
  const agent::SessionPtr inner = shared().agent_session();
  AgenticWebDriver d([inner](const std::optional<LoginProfile>&) {
    return std::make_shared<PollingSession>(inner);
  });
  d.start();
  d.goto_url(url("/conformance/page.html"), "load");
  // Adds an element with an apostrophe in its attribute at once and #later after 1000 ms, so the
  // first wait below cannot succeed on its first look.
  d.eval_js(
      "document.body.insertAdjacentHTML('beforeend', \"<b data-name=\\\"it's\\\">q</b>\"); "
      "setTimeout(() => document.body.insertAdjacentHTML('beforeend', '<i id=\"later\">l</i>'), "
      "1000); 1");
  EXPECT_TRUE(d.wait_for_selector("#later", 8000));
  EXPECT_TRUE(d.wait_for_selector("#hidden", 5000));  // presence is enough
  // This selector and the next find the same element, one with a quoted and one with an escaped
  // apostrophe. Quotes and backslashes must both survive being passed into the page's script.
  EXPECT_TRUE(d.wait_for_selector("b[data-name=\"it's\"]", 5000));
  EXPECT_TRUE(d.wait_for_selector("b[data-name=it\\'s]", 5000));
  // Differs from the library's wait, which looks once even without time: here #heading is on the
  // page and the answer is still false.
  EXPECT_FALSE(d.wait_for_selector("#heading", 0));  // no time to look at all
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(d.wait_for_selector("#never", 600));
  // A failed wait has to use up its time. The bound is 50 ms below the 600 asked for, to leave
  // some slack.
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(550));
  // A selector the page cannot read fails the script.
  EXPECT_THROW(d.wait_for_selector("[[bad", 300), std::exception);
  d.close();
}

}  // namespace
}  // namespace gleanstack::browser
