// The stand-alone stub session, alone and under the agentic driver.
#include "gleanstack/browser/agent_session_shim.h"

#include <gtest/gtest.h>

#include <string>

#include "gleanstack/browser/agentic_web_driver.h"
#include "gleanstack/core/errors.h"

namespace gleanstack::browser::agent_session_shim {
namespace {

// Pins the fixed answers of the stub session and what the agentic driver makes of it. navigate()
// only records the address, which then serves as the title too, while cookies sit in one list
// shared by all sessions of the process. Under the driver, start() fails for lack of a page, yet
// the session stays held until close().
std::string message_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

TEST(StubSession, FixedAndRememberedAnswers) {
  const auto session = make_session();
  EXPECT_FALSE(session->profile);
  EXPECT_EQ(session->current_url, "");
  EXPECT_EQ(session->title, "");
  session->navigate("https://shop.example/", "load");
  EXPECT_EQ(session->current_url, "https://shop.example/");
  EXPECT_EQ(session->title, "https://shop.example/");
  EXPECT_EQ(session->screenshot(), "");
  EXPECT_EQ(session->screenshot(false), "");
  EXPECT_NO_THROW(agent::run_to_completion(session->start()));
  EXPECT_NO_THROW(agent::run_to_completion(session->close()));
  session->navigate("https://after.close/");  // no states: also after close
  EXPECT_EQ(session->current_url, "https://after.close/");

  EXPECT_EQ(session->dom_service.get_state().dump(), R"({"html":"<html></html>","dom":{}})");
  // Both parts are on by default. Switching one off gives null in its place and keeps the key.
  EXPECT_EQ(BrowserSession::dom_service.get_state(false, false).dump(),
            R"({"html":null,"dom":null})");
  EXPECT_TRUE(session->runtime.evaluate(""));
  EXPECT_NO_THROW(session->dom_actions.click("#a"));
  EXPECT_NO_THROW(session->dom_actions.click_xpath("//a"));
  EXPECT_NO_THROW(session->dom_actions.type("#q", "x", false));
  EXPECT_NO_THROW(session->dom_actions.scroll());
  EXPECT_NO_THROW(session->dom_actions.select_frame(0));

  const LoginProfile profile{.kind = "cookie_jar", .cookies = Json{{"a", "1"}}};
  EXPECT_EQ(make_session(profile)->profile->cookies, profile.cookies);
}

TEST(StubSession, OneCookieListForTheWholeProcess) {
  const auto one = make_session();
  const auto two = make_session();
  Json given = Json::array({Json{{"name", "a"}, {"value", "1"}}});
  one->cookies.set_many(given);
  // Changes the caller's list after the call. The other session must not see the addition, so
  // set_many has to keep a copy.
  given.push_back("changed later");
  EXPECT_EQ(two->cookies.get_all(), Json::array({Json{{"name", "a"}, {"value", "1"}}}));
  // get_all hands out a copy as well: clearing it leaves the shared list at one entry.
  Json copy = BrowserSession::cookies.get_all();
  copy.clear();
  EXPECT_EQ(BrowserSession::cookies.get_all().size(), 1u);

  // Replaces the list and does not add to it: the earlier cookie is gone and two entries remain.
  two->cookies.set_many(Json{{"sid", "x"}, {"uid", "y"}});  // a map yields its keys
  EXPECT_EQ(one->cookies.get_all(), Json::array({"sid", "uid"}));
  // A number cannot be iterated. The refusal has to come before the old list is dropped, or the
  // size below would not be 2.
  EXPECT_THROW(one->cookies.set_many(5), TypeError);
  EXPECT_EQ(one->cookies.get_all().size(), 2u);  // unchanged by the refusal
  one->cookies.set_many(nullptr);
  EXPECT_EQ(two->cookies.get_all(), Json::array());
  // Fills the list again first. It is already empty after the null, so without this line the last
  // check would prove nothing about an empty list.
  one->cookies.set_many(given);
  one->cookies.set_many(Json::array());
  EXPECT_EQ(two->cookies.get_all(), Json::array());
}

TEST(StubSession, TheAgenticDriverCannotGetPastStartOnIt) {
  AgenticWebDriver driver(
      [](const std::optional<LoginProfile>& profile) { return make_session(profile); });
  const std::string no_page = "AgenticWebDriver: 无可用的 Page（new_page 也失败）";
  // The profile's cookies find no browser context; that failure is swallowed.
  EXPECT_EQ(message_of([&] {
              driver.start(LoginProfile{.kind = "cookie_jar", .cookies = Json{{"a", "1"}}});
            }),
            no_page);
  // A failed start() does not release the session, so the calls below reach it and fail for want
  // of a page or a context, not as "not started".
  ASSERT_NE(driver.agent_session(), nullptr);  // the stub is held all the same
  EXPECT_EQ(message_of([&] { driver.goto_url("https://shop.example/"); }), no_page);
  EXPECT_EQ(message_of([&] { driver.get_tree_capture(); }), no_page);
  EXPECT_EQ(message_of([&] { driver.get_cookies_sync(); }),
            "未找到 Playwright BrowserContext（playwright_context/context）");
  EXPECT_NO_THROW(driver.close());
  EXPECT_EQ(driver.agent_session(), nullptr);
  // close() lets go of the session, and the driver then answers as if it had never been started.
  EXPECT_EQ(message_of([&] { driver.current_url(); }), "AgenticWebDriver not started");
}

}  // namespace
}  // namespace gleanstack::browser::agent_session_shim
