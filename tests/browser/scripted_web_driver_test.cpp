// ScriptedWebDriver without a browser: construction, options and the started check.
#include "gleanstack/browser/scripted_web_driver.h"

#include <gtest/gtest.h>

#include <functional>

#include "gleanstack/core/errors.h"

namespace gleanstack::browser {
namespace {

// Checks what a ScriptedWebDriver does while it has not been started: its default state, the
// copying and type check of its option maps, and the refusal of page and cookie operations. The
// tests use plain TEST without the browser fixture, and none of them calls start(), so they need
// no server or browser.
TEST(ScriptedWebDriverUnit, DefaultsAndACloseThatHasNothingToDo) {
  ScriptedWebDriver d;
  EXPECT_EQ(d.driver_name(), "ScriptedWebDriver");
  EXPECT_TRUE(d.headless());
  EXPECT_FALSE(d.executable_path());
  EXPECT_EQ(d.launch_options(), Json::object());
  EXPECT_EQ(d.context_options(), Json::object());
  EXPECT_FALSE(d.driver_started());
  EXPECT_FALSE(d.browser());
  EXPECT_FALSE(d.context());
  EXPECT_FALSE(d.page());
  EXPECT_FALSE(d.frame());
  EXPECT_FALSE(d.target());
  EXPECT_EQ(d.is_running(), std::optional<bool>(false));
  // Closing a driver that never started, even twice, must neither throw nor change its state.
  d.close();
  d.close();
  EXPECT_FALSE(d.driver_started());
  EXPECT_EQ(d.is_running(), std::optional<bool>(false));
}

TEST(ScriptedWebDriverUnit, OptionMapsAreCopiedAndChecked) {
  Json launch{{"args", Json::array({"--mute-audio"})}};
  ScriptedWebDriver d({.headless = false,
                       .executable_path = "/usr/bin/chromium",
                       .launch_options = launch,
                       .context_options = Json{{"user_agent", "UA"}}});
  // Changes the caller's map after construction; launch_options() must still hold "--mute-audio"
  // alone.
  launch["args"].push_back("--changed");
  EXPECT_FALSE(d.headless());
  EXPECT_EQ(d.executable_path(), std::optional<std::string>("/usr/bin/chromium"));
  EXPECT_EQ(d.launch_options(), (Json{{"args", Json::array({"--mute-audio"})}}));
  EXPECT_EQ(d.context_options(), (Json{{"user_agent", "UA"}}));

  try {
    // The constructor itself throws, so there is no object to close. The message uses Python type
    // names: a JSON string is "str", an array "list".
    ScriptedWebDriver bad({.launch_options = Json("text")});
    FAIL() << "no error";
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "argument 'launch_options' must be dict, not str");
  }
  try {
    ScriptedWebDriver bad({.context_options = Json::array()});
    FAIL() << "no error";
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "argument 'context_options' must be dict, not list");
  }
}

TEST(ScriptedWebDriverUnit, EveryPageAndCookieOperationNeedsStart) {
  ScriptedWebDriver d;
  // Some calls would otherwise end differently: click() has no target, "nowhere" is no scroll
  // target, and an empty cookie map adds nothing. Expecting the same error from them too shows
  // that the started check comes before the arguments are looked at.
  const std::vector<std::pair<const char*, std::function<void()>>> operations = {
      {"goto", [&] { d.goto_url("http://127.0.0.1/"); }},
      {"current_url", [&] { d.current_url(); }},
      {"get_tree_capture", [&] { d.get_tree_capture(); }},
      {"click", [&] { d.click("#a"); }},
      {"click without target", [&] { d.click(); }},
      {"input", [&] { d.input("#a", "x"); }},
      {"scroll", [&] { d.scroll(); }},
      {"scroll to nowhere", [&] { d.scroll("nowhere"); }},
      {"select_frame", [&] { d.select_frame(nullptr); }},
      {"set_cookies", [&] { d.set_cookies(Json::object()); }},
      {"export_cookies", [&] { d.export_cookies(); }},
      {"get_cookies_sync", [&] { d.get_cookies_sync(); }},
      {"eval_js", [&] { d.eval_js("1"); }},
      {"wait_for_selector", [&] { d.wait_for_selector("#a"); }},
  };
  for (const auto& [name, operation] : operations) {
    try {
      operation();
      // ADD_FAILURE lets the loop go on to the remaining operations, where FAIL would leave the
      // test at the first one.
      ADD_FAILURE() << name << " did not raise";
    } catch (const RuntimeError& e) {
      EXPECT_STREQ(e.what(), "ScriptedWebDriver not started") << name;
    }
  }
}

}  // namespace
}  // namespace gleanstack::browser
