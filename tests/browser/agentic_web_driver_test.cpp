// AgenticWebDriver without a browser: its rules over sessions, pages and contexts that record
// what they are asked, and the lookup of the session library among fixture libraries.
#include "gleanstack/browser/agentic_web_driver.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gleanstack/core/errors.h"
#include "tests/support/paths.h"

namespace gleanstack::browser {
namespace {

using agent::Later;
using agent::PageMember;
using agent::SessionMember;

// What the fakes were asked, in order.
using Calls = std::vector<std::string>;

// Writes into the call list of the page that made it, so a click through a locator appears in
// sequence with the page's own calls. The selector goes into the entry: `#go` is recorded as
// `locator(#go).click`.
class FakeLocator : public agent::Locator {
 public:
  FakeLocator(std::string selector, std::shared_ptr<Calls> calls)
      : selector_(std::move(selector)), calls_(std::move(calls)) {}
  Later<void> click() override {
    calls_->push_back("locator(" + selector_ + ").click");
    return {};
  }

 private:
  std::string selector_;
  std::shared_ptr<Calls> calls_;
};

// A page that records its calls; `lacks` names the members it does not have. Its answers come
// later (as pending results) when `later` is set.
class FakePage : public agent::Page {
 public:
  // Shared with each locator the page hands out, so a locator that outlives the call still has a
  // list to write to.
  std::shared_ptr<Calls> calls = std::make_shared<Calls>();
  std::vector<PageMember> lacks;
  bool later = false;
  bool screenshot_refuses_full_page = false;
  // Makes wait_for_selector hand back a result that throws when it is waited for; the call itself
  // still returns normally.
  bool wait_fails = false;
  std::string address = "https://shop.example/list";
  // What evaluate answers whatever script it is given. A test that runs `1 + 1` and expects 2 is
  // reading this default, not a computed sum.
  Json value = 2;

  // Only the answer changes here: a member named in `lacks` still works and is still recorded if
  // called. An empty call list therefore shows that the driver asked first and stayed away.
  bool has(PageMember member) const override {
    for (PageMember m : lacks) {
      if (m == member) return false;
    }
    return true;
  }
  Later<void> goto_url(const std::string& url, const std::string& wait_until) override {
    // Records wait_until as it arrives, so tests can see what the driver made of the caller's
    // spelling.
    calls->push_back("goto(" + url + ", " + wait_until + ")");
    return done();
  }
  Later<std::string> title() override {
    calls->push_back("title");
    return answer(std::string("Fake title"));
  }
  Later<std::string> content() override {
    calls->push_back("content");
    return answer(std::string("<html>fake</html>"));
  }
  std::string url() const override { return address; }
  Later<std::string> screenshot(std::optional<bool> full_page) override {
    // Recorded ahead of the refusal below, so a rejected attempt still shows in the list. The test
    // is whether the option was given at all: a full_page of false would also be recorded as
    // `screenshot(full_page)`.
    calls->push_back(full_page ? "screenshot(full_page)" : "screenshot()");
    if (full_page && screenshot_refuses_full_page) {
      throw TypeError("screenshot() got an unexpected keyword argument 'full_page'");
    }
    // Four bytes: 0x89 and the letters P, N, G. The hex escape ends at P, which is no hex digit.
    // Tests check for this size after the capture has stored the image as binary.
    return answer(std::string("\x89PNG", 4));
  }
  // Asking for a locator is not recorded; just the click made through it is.
  std::shared_ptr<agent::Locator> locator(const std::string& selector) override {
    return std::make_shared<FakeLocator>(selector, calls);
  }
  Later<void> fill(const std::string& selector, const std::string& text) override {
    calls->push_back("fill(" + selector + ", " + text + ")");
    return done();
  }
  Later<void> click(const std::string& selector) override {
    calls->push_back("click(" + selector + ")");
    return done();
  }
  Later<void> type(const std::string& selector, const std::string& text) override {
    calls->push_back("type(" + selector + ", " + text + ")");
    return done();
  }
  Later<Json> evaluate(const std::string& script) override {
    calls->push_back("evaluate(" + script + ")");
    return answer(value);
  }
  Later<void> wait_for_selector(const std::string& selector, std::int64_t timeout_ms) override {
    calls->push_back("wait_for_selector(" + selector + ", " + std::to_string(timeout_ms) + ")");
    if (wait_fails) {
      // Deferred even when `later` is off, so the error comes out where the driver waits for the
      // result and not where it makes the call.
      return std::async(std::launch::deferred, [] { throw RuntimeError("Timeout exceeded"); });
    }
    return done();
  }
  // Two frames, so 0 and 1 are both valid indexes.
  std::size_t frame_count() override { return 2; }
  void frame_locator(const std::string& selector) override {
    calls->push_back("frame_locator(" + selector + ")");
  }

 private:
  template <class T>
  Later<T> answer(T v) {
    // Gives the value at once or as a deferred result, whose function runs when somebody waits for
    // it and on that thread. No background thread is involved, so the order of recorded calls
    // stays fixed.
    if (!later) return v;
    return std::async(std::launch::deferred, [v] { return v; });
  }
  Later<void> done() {
    if (!later) return {};
    return std::async(std::launch::deferred, [] {});
  }
};

class FakeContext : public agent::Context {
 public:
  std::vector<Json> added;
  Json stored = Json::array({Json{{"name", "sid"}, {"value", "1"}}});
  Later<void> add_cookies(const Json& cookies) override {
    // Kept at the moment of the call, before the pending result is waited for. Each call adds one
    // entry, even for an empty list, so the size of `added` counts the calls.
    added.push_back(cookies);
    return std::async(std::launch::deferred, [] {});
  }
  // Hands back `stored` as it is; tests replace it with null or an object to see how the driver
  // treats answers that are no list.
  Later<Json> cookies() override { return stored; }
};

// Where a fake session keeps its current page.
enum class PageSlot { kPage, kAgentCurrentPage, kCurrentPage, kNone };
// Where it keeps its browser context.
enum class ContextSlot { kPlaywrightContext, kContext, kNone };

// A session whose shape the tests choose through its fields. The three page accessors share one
// page, `held`, and just the one named by `slot` gives it out; the two context accessors do the
// same with `cookie_store`. The fields are read at each call, so a test can change them while a
// driver is running.
class FakeSession : public agent::Session {
 public:
  std::shared_ptr<Calls> calls = std::make_shared<Calls>();
  std::optional<LoginProfile> profile;
  PageSlot slot = PageSlot::kPage;
  ContextSlot context_slot = ContextSlot::kPlaywrightContext;
  std::shared_ptr<FakePage> held = std::make_shared<FakePage>();
  std::shared_ptr<FakeContext> cookie_store = std::make_shared<FakeContext>();
  bool can_start = true;
  bool can_make_pages = false;
  bool close_fails = false;
  int pages_made = 0;

  bool has(SessionMember member) const override {
    if (member == SessionMember::kStart) return can_start;
    if (member == SessionMember::kNewPage) return can_make_pages;
    // Every other member is reported as present, so a page or context that is missing shows up as
    // an empty answer from its accessor.
    return true;
  }
  Later<void> start() override {
    // Two entries mark the two halves: `start` when the call is made, `started` when the deferred
    // result is waited for. A driver that dropped the result would leave just the first. The
    // lambda holds its own share of the list.
    calls->push_back("start");
    // Starting takes a while: the driver runs it to completion.
    return std::async(std::launch::deferred, [c = calls] { c->push_back("started"); });
  }
  Later<void> close() override {
    calls->push_back("close");
    // Thrown by the call itself, after it has been recorded, and not through a pending result.
    if (close_fails) throw RuntimeError("close failed");
    return {};
  }
  std::optional<agent::PagePtr> page() const override {
    if (slot == PageSlot::kPage) return held;
    // With no page under any name, this accessor begins to answer once set_page has stored one.
    // That is how a page made by the driver is found again without a second new_page.
    if (slot == PageSlot::kNone && stored_page) return stored_page;
    return std::nullopt;
  }
  std::optional<agent::PagePtr> agent_current_page() const override {
    if (slot == PageSlot::kAgentCurrentPage) return held;
    return std::nullopt;
  }
  std::optional<agent::PagePtr> current_page() const override {
    if (slot == PageSlot::kCurrentPage) return held;
    return std::nullopt;
  }
  Later<agent::PagePtr> new_page() override {
    ++pages_made;
    // The same page as `held`, so a test can compare it with what set_page stored; pages_made
    // tells how often it was asked for.
    return agent::PagePtr(held);
  }
  void set_page(agent::PagePtr page) override { stored_page = std::move(page); }
  std::optional<agent::ContextPtr> playwright_context() const override {
    if (context_slot == ContextSlot::kPlaywrightContext) return cookie_store;
    return std::nullopt;
  }
  std::optional<agent::ContextPtr> context() const override {
    if (context_slot == ContextSlot::kContext) return cookie_store;
    return std::nullopt;
  }

  agent::PagePtr stored_page;
};

// A factory that hands out `session` and records each profile it was given.
struct Factory {
  // One session for all starts: its calls and cookies add up over a close and a restart.
  std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
  std::vector<std::optional<LoginProfile>> profiles;
  agent::SessionFactory make() {
    // Captures `this`, so the Factory has to outlive the drivers using it and must not be moved.
    // The tests declare it ahead of the driver, which is then destroyed first.
    return [this](const std::optional<LoginProfile>& profile) {
      profiles.push_back(profile);
      session->profile = profile;
      return session;
    };
  }
};

// Gives the text of the error, or `no error` when the call succeeds, so a comparison with an
// expected message also fails if nothing was thrown. Something thrown that is not a std::exception
// passes through.
std::string message_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

// ---- construction and start -------------------------------------------------------------------

TEST(AgenticWebDriver, ConstructionChecksTheLegacyCookiesAndStartsNothing) {
  EXPECT_THROW(AgenticWebDriver(nullptr, {.cookies = Json{{"a", "1"}}}), TypeError);
  // The message gives the type by its Python name, `str` for a JSON string.
  EXPECT_EQ(message_of([] { AgenticWebDriver(nullptr, {.cookies = "a=1"}); }),
            "argument 'cookies' must be list or None, not str");

  AgenticWebDriver none;
  EXPECT_EQ(none.init_cookies(), Json::array());
  EXPECT_FALSE(none.init_profile_id());
  EXPECT_FALSE(none.has_session_factory());
  EXPECT_EQ(none.agent_session(), nullptr);
  EXPECT_EQ(none.default_cookie_domain(), ".jd.com");
  // Empty, which is neither running nor stopped: the driver gives no answer to this question.
  EXPECT_FALSE(none.is_running().has_value());
  EXPECT_EQ(none.driver_name(), "AgenticWebDriver");
  EXPECT_FALSE(none.capabilities().cookies_before_navigation);
}

TEST(AgenticWebDriver, StartHandsTheFactoryTheProfileOrTheLegacyOne) {
  {
    Factory f;
    AgenticWebDriver d(f.make());
    d.start();
    ASSERT_EQ(f.profiles.size(), 1u);
    EXPECT_FALSE(f.profiles[0]);  // no legacy values: no profile at all
    EXPECT_EQ(*f.session->calls, (Calls{"start", "started"}));
    EXPECT_EQ(d.agent_session(), f.session);
  }
  {
    // A profile identifier alone: an empty cookie jar, so nothing is set.
    Factory f;
    AgenticWebDriver d(f.make(), {.profile_id = "p1"});
    d.start();
    ASSERT_TRUE(f.profiles[0]);
    EXPECT_EQ(f.profiles[0]->kind, "cookie_jar");
    EXPECT_EQ(f.profiles[0]->cookies, Json::array());
    EXPECT_TRUE(f.session->cookie_store->added.empty());
  }
  {
    // Legacy cookies at every start without a profile; a given profile wins over them.
    const Json legacy = Json::array({Json{{"name", "old"}, {"value", "1"}}});
    Factory f;
    AgenticWebDriver d(f.make(), {.cookies = legacy});
    d.start();
    EXPECT_EQ(f.profiles[0]->cookies, legacy);
    d.close();
    d.start();
    // Starts again without a close in between, and the factory is still asked for a session: this
    // is its third call, hence profiles[2] below.
    d.start(LoginProfile{.kind = "chrome_profile", .cookies = Json{{"new", "2"}}});
    EXPECT_EQ(f.profiles[2]->kind, "chrome_profile");
    // The map `{"new": "2"}` becomes a list of one cookie, completed with the default domain and
    // the path `/`.
    const Json from_map =
        Json::array({Json{{"name", "new"}, {"value", "2"}, {"domain", ".jd.com"}, {"path", "/"}}});
    // One entry for each of the three starts; the legacy list goes through unchanged, without a
    // domain or path being added.
    EXPECT_EQ(f.session->cookie_store->added, (std::vector<Json>{legacy, legacy, from_map}));
  }
}

TEST(AgenticWebDriver, ProfileCookiesThatFailDoNotStopTheStart) {
  Factory f;
  // With no context under either name there is nowhere to put the cookies, the same state that
  // makes set_cookies throw when it is called directly.
  f.session->context_slot = ContextSlot::kNone;
  AgenticWebDriver d(f.make());
  EXPECT_NO_THROW(d.start(LoginProfile{.kind = "cookie_jar", .cookies = Json{{"a", "1"}}}));
  EXPECT_EQ(d.eval_js("1 + 1"), 2);
}

TEST(AgenticWebDriver, FindsThePageUnderEachNameOrMakesOne) {
  for (PageSlot slot : {PageSlot::kPage, PageSlot::kAgentCurrentPage, PageSlot::kCurrentPage}) {
    Factory f;
    f.session->slot = slot;
    AgenticWebDriver d(f.make());
    d.start();
    EXPECT_EQ(d.current_url(), "https://shop.example/list");
    EXPECT_EQ(f.session->pages_made, 0);
  }
  // No page under any name: one is made at start, kept by the session and found from then on.
  Factory f;
  f.session->slot = PageSlot::kNone;
  f.session->can_make_pages = true;
  AgenticWebDriver d(f.make());
  d.start();
  EXPECT_EQ(f.session->stored_page, f.session->held);
  d.eval_js("1");
  d.current_url();
  // Still one after the start and two further page operations, since page() now gives back the
  // stored page.
  EXPECT_EQ(f.session->pages_made, 1);
}

TEST(AgenticWebDriver, ASessionWithoutAPageFailsTheStartButIsHeldUntilClosed) {
  Factory f;
  f.session->slot = PageSlot::kNone;
  f.session->can_start = false;  // a session without start is used as it is
  AgenticWebDriver d(f.make());
  EXPECT_EQ(message_of([&] { d.start(); }), "AgenticWebDriver: 无可用的 Page（new_page 也失败）");
  EXPECT_EQ(message_of([&] { d.eval_js("1"); }),
            "AgenticWebDriver: 无可用的 Page（new_page 也失败）");
  // The failed start keeps the session, so the close below can still reach it. That also explains
  // the two messages: without a page before the close, not started after it.
  EXPECT_NE(d.agent_session(), nullptr);
  d.close();
  // No `start` entry, because the session reports that it has no such member.
  EXPECT_EQ(*f.session->calls, (Calls{"close"}));
  EXPECT_EQ(message_of([&] { d.eval_js("1"); }), "AgenticWebDriver not started");
}

TEST(AgenticWebDriver, CloseLetsTheSessionGoAlsoWhenItsCloseFails) {
  Factory f;
  f.session->close_fails = true;
  AgenticWebDriver d(f.make());
  d.start();
  // The error reaches the caller, yet the session is already let go by then, so a second close
  // finds nothing to do and does not throw.
  EXPECT_EQ(message_of([&] { d.close(); }), "close failed");
  EXPECT_EQ(d.agent_session(), nullptr);
  EXPECT_EQ(message_of([&] { d.current_url(); }), "AgenticWebDriver not started");
  EXPECT_NO_THROW(d.close());
}

// ---- cookies ------------------------------------------------------------------------------------

TEST(AgenticWebDriver, CookieInputToTheContext) {
  Factory f;
  AgenticWebDriver d(f.make(), {.default_cookie_domain = ".example.org"});
  EXPECT_EQ(message_of([&] { d.set_cookies(Json::object()); }), "AgenticWebDriver not started");
  d.start();
  const Json list = Json::array({Json{{"name", "x"}, {"value", "1"}, {"url", "https://a.b/"}}});
  // Values that are no strings are written as text: 5 becomes `5`, and the nested object becomes
  // `{'k': 1}` in Python's notation.
  d.set_cookies(Json{{"sid", "abc"}, {"n", 5}, {"m", Json{{"k", 1}}}});
  d.set_cookies(Json{{"whole", Json{{"name", "whole"}}}});  // a map of maps sets nothing
  d.set_cookies(Json::object());
  d.set_cookies(Json::array());
  d.set_cookies(list);
  // Null, a string and a number are not refused; each reaches the context as an empty list.
  for (const Json& other : {Json(nullptr), Json("a=1"), Json(3)}) d.set_cookies(other);
  // One entry for each of the eight calls above: five single ones and three from the loop. Inputs
  // that yield no cookies still count, as empty lists.
  const std::vector<Json> expected = {
      Json::array(
          {Json{{"name", "sid"}, {"value", "abc"}, {"domain", ".example.org"}, {"path", "/"}},
           Json{{"name", "n"}, {"value", "5"}, {"domain", ".example.org"}, {"path", "/"}},
           Json{{"name", "m"}, {"value", "{'k': 1}"}, {"domain", ".example.org"}, {"path", "/"}}}),
      Json::array(),
      Json::array(),
      Json::array(),
      list,
      Json::array(),
      Json::array(),
      Json::array()};
  // Has to stop the test on a mismatch, since the loop below indexes `added` by the expected size.
  ASSERT_EQ(f.session->cookie_store->added.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Key order is part of what the context is handed.
    EXPECT_EQ(f.session->cookie_store->added[i].dump(), expected[i].dump()) << i;
  }
  EXPECT_EQ(d.get_cookies_sync(), f.session->cookie_store->stored);
  EXPECT_EQ(d.export_cookies(), d.get_cookies_sync());
  // A null answer is passed on as null, while an object in place of a list, set below, is a
  // TypeError.
  f.session->cookie_store->stored = nullptr;
  EXPECT_EQ(d.get_cookies_sync(), nullptr);
  f.session->cookie_store->stored = Json{{"name", "sid"}};
  EXPECT_THROW(d.get_cookies_sync(), TypeError);
}

TEST(AgenticWebDriver, CookieContextUnderEitherNameOrNone) {
  Factory f;
  f.session->context_slot = ContextSlot::kContext;
  AgenticWebDriver d(f.make());
  d.start();
  d.set_cookies(Json{{"a", "1"}});
  EXPECT_EQ(f.session->cookie_store->added.size(), 1u);
  EXPECT_EQ(d.get_cookies_sync(), f.session->cookie_store->stored);

  // Taken away while the session is running: the driver looks the context up at each call and does
  // not keep the one it found before.
  f.session->context_slot = ContextSlot::kNone;
  const std::string missing = "未找到 Playwright BrowserContext（playwright_context/context）";
  // An empty list needs the context too, so it fails like any other input.
  EXPECT_EQ(message_of([&] { d.set_cookies(Json::array()); }), missing);
  EXPECT_EQ(message_of([&] { d.get_cookies_sync(); }), missing);
  EXPECT_EQ(message_of([&] { d.export_cookies(); }), missing);
  EXPECT_THROW(d.set_cookies(Json::array()), AttributeError);
}

// ---- page operations on pages that lack members -------------------------------------------------

TEST(AgenticWebDriver, PageCallsAnsweringLaterAreRunToCompletion) {
  Factory f;
  f.session->held->later = true;
  f.session->held->value = Json{{"late", 42}};
  AgenticWebDriver d(f.make());
  d.start();
  // The wait state is matched without regard to case and passed on in lower case; an unknown one,
  // as in the next call, turns into `networkidle`.
  d.goto_url("https://shop.example/", "DomContentLoaded");
  d.goto_url("https://shop.example/", "bogus");
  EXPECT_EQ(d.eval_js("x"), (Json{{"late", 42}}));
  const Json capture = d.get_tree_capture({.html = true, .dom = true, .screenshot = true});
  EXPECT_EQ(capture["title"], "Fake title");
  EXPECT_EQ(capture["html"], "<html>fake</html>");
  EXPECT_EQ(capture["screenshot_png"].get_binary().size(), 4u);
  EXPECT_EQ(f.session->held->calls->at(0), "goto(https://shop.example/, domcontentloaded)");
  EXPECT_EQ(f.session->held->calls->at(1), "goto(https://shop.example/, networkidle)");
}

TEST(AgenticWebDriver, SnapshotOfAPageWithoutTitleContentOrScreenshot) {
  Factory f;
  f.session->held->lacks = {PageMember::kTitle, PageMember::kContent, PageMember::kScreenshot};
  f.session->held->address = "";
  AgenticWebDriver d(f.make());
  d.start();
  const Json capture = d.get_tree_capture({.html = true, .dom = true, .screenshot = true});
  // Compared as text, so key order counts. The html and DOM keys stay, with null, and the title is
  // an empty string, but the screenshot key is left out altogether.
  EXPECT_EQ(capture.dump(), R"({"html":null,"dom_serialized":null,"url":"","title":""})");
  EXPECT_TRUE(f.session->held->calls->empty());
}

TEST(AgenticWebDriver, ScreenshotRefusingTheFullPageOptionIsTakenWithout) {
  Factory f;
  f.session->held->screenshot_refuses_full_page = true;
  AgenticWebDriver d(f.make());
  d.start();
  const Json capture = d.get_tree_capture({.html = false, .dom = false, .screenshot = true});
  EXPECT_EQ(capture["screenshot_png"].get_binary().size(), 4u);
  // The title is read even with html and DOM switched off. The TypeError from the first screenshot
  // leads to a second try without the option.
  EXPECT_EQ(*f.session->held->calls, (Calls{"title", "screenshot(full_page)", "screenshot()"}));
}

TEST(AgenticWebDriver, MissingPageMembersGiveTheirErrorsOrFallbacks) {
  Factory f;
  FakePage& page = *f.session->held;
  page.lacks = {PageMember::kGoto, PageMember::kEvaluate, PageMember::kFill, PageMember::kFrames};
  AgenticWebDriver d(f.make());
  d.start();
  EXPECT_EQ(message_of([&] { d.goto_url("https://shop.example/"); }),
            "未找到 Page.goto，无法导航（请检查 browser-use/playwright 版本）");
  EXPECT_EQ(message_of([&] { d.eval_js("1"); }), "Page 无 evaluate(script)");
  // The in-page poll of wait_for_selector needs evaluate too.
  page.lacks.push_back(PageMember::kWaitForSelector);
  EXPECT_EQ(message_of([&] { d.wait_for_selector("#x"); }), "Page 无 evaluate(script)");
  // Without fill the field is clicked and typed into.
  d.input("#q", "shoes");
  // An index on a page without frames is no frame choice at all.
  EXPECT_EQ(message_of([&] { d.select_frame(0); }),
            "select_frame 仅支持 int 索引或 iframe CSS 选择器");
  // Just the two calls of the fallback input; the operations that failed above did not touch the
  // page.
  EXPECT_EQ(*page.calls, (Calls{"click(#q)", "type(#q, shoes)"}));
}

TEST(AgenticWebDriver, WaitForSelectorThroughTheLibraryWait) {
  Factory f;
  AgenticWebDriver d(f.make());
  d.start();
  EXPECT_TRUE(d.wait_for_selector("#x", 1500));
  f.session->held->wait_fails = true;
  // A failed wait is reported as false and not thrown. Without a time given, the driver waits 8000
  // ms, as the recorded call shows.
  EXPECT_FALSE(d.wait_for_selector("#y"));
  EXPECT_EQ(*f.session->held->calls,
            (Calls{"wait_for_selector(#x, 1500)", "wait_for_selector(#y, 8000)"}));
}

TEST(AgenticWebDriver, ClickInputAndFrameChoiceOnTheFakePage) {
  Factory f;
  AgenticWebDriver d(f.make());
  d.start();
  // When both are given, the XPath wins over the CSS selector and gets the prefix `xpath=`; an
  // empty XPath, as in the next call, leaves the choice to the CSS selector.
  d.click("#go", "//li[2]");
  d.click("#go", "");
  d.input("#q", "new");
  // With false as the last argument the text is typed after a click and the field is not filled
  // anew; the default above uses fill.
  d.input("#q", "er", false);
  // The selector is still handed to the page's frame_locator, as the last recorded call shows, and
  // the error follows after it.
  EXPECT_EQ(message_of([&] { d.select_frame("iframe#child"); }),
            "建议在上层算子中使用 FrameLocator 执行元素操作；这里不做全局切换。");
  // A bool is treated as a frame index, as in Python, so it gets the message about switching
  // frames; 1.0 below is refused as neither an index nor a selector.
  EXPECT_EQ(message_of([&] { d.select_frame(true); }),
            "全局切换 page->frame 的语义不稳定，建议在上层使用 frame_locator。");
  EXPECT_EQ(message_of([&] { d.select_frame(1.0); }),
            "select_frame 仅支持 int 索引或 iframe CSS 选择器");
  EXPECT_EQ(*f.session->held->calls,
            (Calls{"locator(xpath=//li[2]).click", "locator(#go).click", "fill(#q, new)",
                   "click(#q)", "type(#q, er)", "frame_locator(iframe#child)"}));
}

// ---- the session library lookup -------------------------------------------------------------

struct Fixtures {
  std::filesystem::path a = AGENT_FIXTURE_A;  // refuses the profile keyword
  std::filesystem::path b = AGENT_FIXTURE_B;
  std::filesystem::path other_class = AGENT_FIXTURE_OTHER_CLASS;  // no "BrowserSession"
  std::filesystem::path no_entry = AGENT_FIXTURE_NO_ENTRY;
  // Next to a real fixture but under a name that must not exist there, so that loading it fails.
  std::filesystem::path missing =
      std::filesystem::path(AGENT_FIXTURE_A).parent_path() / "libno_such_agent_library.so";
};

TEST(AgentLibraryLookup, TakesTheFirstPlaceThatLoadsAndHasTheSessionClass) {
  const Fixtures fx;
  // Three places that cannot serve come first and are passed over. Of the two that could, `b` is
  // listed ahead of `a` and is taken.
  AgenticWebDriver d(nullptr,
                     {.session_libraries = {fx.missing, fx.no_entry, fx.other_class, fx.b, fx.a}});
  d.start();
  EXPECT_TRUE(d.has_session_factory());
  // The fixture's answer reads library, profile kind, and how the profile was handed over; `None`
  // stands for no profile.
  EXPECT_EQ(d.eval_js(""), "b:None:keyword");
  d.close();
  d.start(LoginProfile{.kind = "cookie_jar"});
  EXPECT_EQ(d.eval_js(""), "b:cookie_jar:keyword");

  AgenticWebDriver e(nullptr, {.session_libraries = {fx.a, fx.b}});
  e.start();
  EXPECT_EQ(e.eval_js(""), "a:None:keyword");
  // Its class takes no profile: built bare, then handed the profile.
  e.start(LoginProfile{.kind = "cookie_jar"});
  EXPECT_EQ(e.eval_js(""), "a:cookie_jar:attribute");
  EXPECT_EQ(load_agent_library({fx.a}).path, fx.a);
}

TEST(AgentLibraryLookup, NoPlaceServesNamesTheLastFailure) {
  const Fixtures fx;
  const std::string head =
      "未能自动解析 `browser_use` 的 BrowserSession。\n"
      "请确认已安装并可导入 `browser_use` 包，或在构造 AgenticWebDriver 时手动传入 "
      "session_factory。\n"
      "最后一次导入错误：";
  AgenticWebDriver d(nullptr, {.session_libraries = {fx.missing, fx.no_entry, fx.other_class}});
  // Names the failure of the last place tried, `other_class`, and not those of the two before it.
  // The error is written the way Python would print it.
  EXPECT_EQ(message_of([&] { d.start(); }), head + "AttributeError(\"module '" +
                                                fx.other_class.string() +
                                                "' has no attribute 'BrowserSession'\")");
  EXPECT_FALSE(d.has_session_factory());  // the next start looks again
  EXPECT_THROW(d.start(), RuntimeError);
  // A failed lookup leaves no session behind, unlike a start that fails for want of a page.
  EXPECT_EQ(d.agent_session(), nullptr);

  const std::string missing = message_of([&] { load_agent_library({fx.no_entry, fx.missing}); });
  // Compared just up to `cannot open`, because the rest of the text comes from the system's
  // loader. The place that is missing is put last here, so its error is the one reported.
  EXPECT_TRUE(missing.starts_with(head + "ImportError('" + fx.missing.string() + ": cannot open"))
      << missing;
  // With no places to try there is no last error, and the message ends in `None`.
  EXPECT_EQ(message_of([] { load_agent_library({}); }), head + "None");
}

TEST(AgentLibraryLookup, DefaultPlacesAreBesideTheDriverThenTheInstallPrefix) {
  const std::vector<std::filesystem::path> places = default_session_libraries();
  ASSERT_EQ(places.size(), 2u);
  EXPECT_EQ(places[0], gleanstack::testing::build_dir() / "lib" / kAgentBrowserLibraryFile);
  // Just the file name is checked, as the directory depends on the install prefix the build was
  // configured with.
  EXPECT_EQ(places[1].filename(), kAgentBrowserLibraryFile);
  EXPECT_EQ(AgenticWebDriverOptions{}.session_libraries, places);
}

}  // namespace
}  // namespace gleanstack::browser
