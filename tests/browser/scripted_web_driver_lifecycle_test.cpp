// ScriptedWebDriver's lifecycle and login profiles: each test starts and stops its own
// Playwright driver and browser and checks that nothing of them is left.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "gleanstack/core/errors.h"
#include "tests/browser/scripted_web_driver_fixture.h"
#include "tests/support/process.h"
#include "tests/support/process_tree.h"
#include "tests/support/temp_dir.h"

namespace gleanstack::browser {
namespace {

using gleanstack::testing::alive;
using gleanstack::testing::all_gone;
using gleanstack::testing::descendants;
using gleanstack::testing::proc;
using gleanstack::testing::Proc;
using gleanstack::testing::reaped;
using playwright::PlaywrightError;

// Takes real Playwright drivers and browsers through start, use and end, and checks after a close,
// a destruction, a failed start or a killed driver that their processes are gone. Each test builds
// its own driver object instead of taking the fixture's shared() one, because it stops or breaks
// it. Process records are taken while the driver runs, then it is ended, then the records are
// checked. Login profiles either open a folder on disk (chrome_profile) or add cookies to the
// started browser (cookie_jar). A start() that throws can leave the driver process up, so close()
// follows there as well.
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
  // With an empty list the all_gone check after close() would pass without proving anything.
  EXPECT_FALSE(browser_processes.empty());
  d.close();
  EXPECT_EQ(d.is_running(), std::optional<bool>(false));
  EXPECT_FALSE(d.driver_started());
  EXPECT_FALSE(d.browser());
  EXPECT_FALSE(d.target());
  EXPECT_TRUE(reaped(driver));
  EXPECT_TRUE(all_gone(browser_processes));
  try {
    // FAIL() records the failure and returns from the test instead of throwing, so the catch block
    // sees only what current_url() raises.
    d.current_url();
    FAIL() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "ScriptedWebDriver not started");
  }
  EXPECT_THROW(d.export_cookies(), RuntimeError);

  // The same object is started a second time, here with an explicitly absent login profile; no
  // frame binding may be there from the first run.
  d.start(std::nullopt);
  EXPECT_EQ(d.is_running(), std::optional<bool>(true));
  EXPECT_FALSE(d.frame());
  d.goto_url(page_url());
  EXPECT_EQ(d.get_tree_capture()["title"], "Playwright Fixture");
  d.close();
  d.close();
}

TEST_F(ScriptedWebDriverTest, DestructionReapsTheDriverAndTheBrowser) {
  // Declared outside the block so that the records outlive the driver object they describe.
  Proc driver;
  std::vector<Proc> browser_processes;
  {
    // There is no close() in this block: the destructor at its end has to do the whole release.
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
    // The message has to name /nonexistent/chrome; had the constructor's path been used, that text
    // could not appear.
    EXPECT_NE(
        std::string(e.what()).find("Failed to launch chromium because executable doesn't exist at "
                                   "/nonexistent/chrome"),
        std::string::npos)
        << e.what();
  }
  // The driver process comes up before the browser is launched, so a failed launch leaves
  // driver_started() true and is_running() false.
  EXPECT_TRUE(d.driver_started());
  EXPECT_EQ(d.is_running(), std::optional<bool>(false));
  const Proc driver = proc(d.driver_pid());
  // Seen alive here, so that the reaped check below shows the effect of close() and not of the
  // failed start.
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
  // A version that is not empty shows that a browser was really launched.
  EXPECT_NE(e.browser().version(), "");
  e.close();
}

TEST_F(ScriptedWebDriverTest, DriverLostWhileRunningCloseStillReleasesAndReports) {
  ScriptedWebDriver d(options());
  d.start();
  const Proc driver = proc(d.driver_pid());
  // The descendants must be listed before the kill: once the driver is dead its children get
  // another parent and can no longer be found from its pid.
  const std::vector<Proc> browser_processes = descendants(driver.pid);
  // The browser's profile lies in the driver's own temporary folder.
  const std::filesystem::path temp = d.driver_temp_dir();
  // The folder must exist and hold something now, or its absence after close() would prove
  // nothing.
  ASSERT_FALSE(temp.empty());
  EXPECT_FALSE(std::filesystem::is_empty(temp));
  ::kill(driver.pid, SIGKILL);
  // SIGKILL gives the driver no chance to stop its browser or remove its files, so close() has to
  // do both itself. It reports the lost driver by throwing, and the checks below require that the
  // release is complete all the same.
  EXPECT_THROW(d.close(), PlaywrightError);
  EXPECT_FALSE(std::filesystem::exists(temp));
  EXPECT_EQ(d.driver_temp_dir(), "");
  EXPECT_FALSE(d.driver_started());
  EXPECT_FALSE(d.context());
  EXPECT_FALSE(d.browser());
  EXPECT_EQ(d.is_running(), std::optional<bool>(false));
  EXPECT_TRUE(reaped(driver));
  EXPECT_TRUE(all_gone(browser_processes));
}

TEST_F(ScriptedWebDriverTest, ChromeProfileOpensAPersistentProfileFolder) {
  // Declared before the driver and so destroyed after it: the folder outlives the browser that
  // writes into it.
  gleanstack::testing::TempDir data("gleanstack-pw-profile");
  LoginProfile profile{.kind = "chrome_profile",
                       .cookies = Json{{"ignored", "1"}},  // not applied in this branch
                       .user_data_dir = data.path().string(),
                       .profile_dir = "Profile A"};
  ScriptedWebDriver d(options());
  d.start(profile);
  EXPECT_EQ(d.is_running(), std::optional<bool>(true));
  EXPECT_TRUE(d.browser());
  // The browser's folder is user_data_dir joined with profile_dir, and is created when missing.
  EXPECT_TRUE(std::filesystem::is_directory(data.path() / "Profile A"));
  // An empty export shows that the "ignored" cookie of the profile was not added.
  EXPECT_EQ(d.export_cookies(), Json::array());
  d.goto_url(page_url());
  // One hour ahead: a cookie without an expiry lasts only for the session and would not be back
  // after the restart.
  const double expires = static_cast<double>(std::time(nullptr) + 3600);
  // The cookie names neither a domain nor a url, so a page has to be loaded first to give it an
  // address.
  d.set_cookies(Json::array({Json{{"name", "keep"}, {"value", "yes"}, {"expires", expires}}}));
  d.close();

  // The same folder again: the stored cookie is back.
  d.start(profile);
  const Json cookies = d.export_cookies();
  // Stops the test on an empty export, before cookies[0] is read.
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
      // profile_dir is left out. The profile is checked only after the driver process has started,
      // so close() still has a process to stop.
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
    // The bad option is refused before the profile folder is made, so nothing is left on disk.
    EXPECT_FALSE(std::filesystem::exists(data.path() / "P"));
    d.close();
  }
}

TEST_F(ScriptedWebDriverTest, CookieJarProfileAddsItsCookiesAtStart) {
  ScriptedWebDriver d(options());
  // This cookie brings its own domain and path, so it can be added before any page is loaded.
  d.start(LoginProfile{
      .kind = "cookie_jar",
      .cookies = Json::array(
          {Json{{"name", "sid"}, {"value", "42"}, {"domain", "127.0.0.1"}, {"path", "/"}}})});
  Json cookies = d.export_cookies();
  ASSERT_EQ(cookies.size(), 1u);
  EXPECT_EQ(cookies[0]["name"], "sid");
  EXPECT_EQ(cookies[0]["domain"], "127.0.0.1");
  d.goto_url(server_.url("/playwright/page.html"));
  // The test server's host matches the cookie's domain, so the page itself sees the cookie.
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
  // Unlike a failed launch, a refused cookie comes after the browser is up, so is_running() stays
  // true and close() has both to stop.
  EXPECT_EQ(d.is_running(), std::optional<bool>(true));
  d.close();

  // Empty cookies, or another kind, add nothing.
  for (const auto& profile : {LoginProfile{.kind = "cookie_jar", .cookies = Json::array()},
                              LoginProfile{.kind = "cloud_profile", .cookies = Json{{"a", "1"}}}}) {
    // Were {"a": "1"} of the cloud_profile applied, start() would throw as above; a quiet start
    // and an empty export show that the kind decides.
    d.start(profile);
    EXPECT_EQ(d.export_cookies(), Json::array());
    d.close();
  }
}

}  // namespace
}  // namespace gleanstack::browser
