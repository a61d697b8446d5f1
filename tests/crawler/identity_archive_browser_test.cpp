#include <gtest/gtest.h>

#include "gleanstack/browser/devtools_driver.h"
#include "gleanstack/crawler/identity_archive.h"
#include "tests/crawler/session_pages.h"
#include "tests/support/chromium.h"
#include "tests/support/log_capture.h"
#include "tests/support/paths.h"
#include "tests/support/temp_dir.h"

namespace gleanstack::crawler {
namespace {

using testing::SessionPages;

// A started DevTools driver in a new tab of the program's one browser; with `pages`, the
// browser first forgets what those pages left in it, as a fresh browser would.
struct Browser {
  browser::DevtoolsDriver driver{testing::shared_chromium().endpoint()};
  explicit Browser(const SessionPages* pages = nullptr) {
    // Cleared before the driver starts, so the new tab opens with nothing left over.
    if (pages) pages->forget_browser_state(testing::shared_chromium().endpoint());
    driver.start();
  }
  ~Browser() { driver.close(); }
};

class ArchiveBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    GLEANSTACK_REQUIRE_CHROMIUM();
    // This browser is closed at the end of SetUp; what the tests inject can come from the archive
    // alone.
    Browser first(&pages);
    first.driver.goto_url(pages.url("/login"));
    archive.capture_from(first.driver, "127.0.0.1", pages.url("/login"));
  }

  SessionPages pages;
  testing::TempDir dir;
  SingleUserArchive archive{dir / "archive.json"};
};

TEST_F(ArchiveBrowser, CapturedStateIsStoredAndInjectedIntoAFreshBrowser) {
  const Json cookies = archive.get_cookies("127.0.0.1");
  EXPECT_EQ(cookies.value("sid", ""), "s1");
  EXPECT_EQ(cookies.value("pref", ""), "x.y");
  EXPECT_EQ(archive.get_cookies_raw("127.0.0.1").size(), 2u);
  const Json storage = archive.get_storage("127.0.0.1");
  const Json& local = storage["localStorage"];
  EXPECT_EQ(local.size(), 2u);
  EXPECT_EQ(local.value("token", ""), "t-1");
  EXPECT_EQ(local.value("名", ""), "值 \"q\"");
  EXPECT_EQ(storage["sessionStorage"], (Json{{"tab", "2"}}));
  const Json saved = parse_json_lenient(testing::read_file(dir / "archive.json"));
  EXPECT_EQ(saved["domains"]["127.0.0.1"]["login_url"], pages.url("/login"));

  Browser second(&pages);
  // Storage belongs to the page's origin, so the right site is opened first; a blank page would be
  // refused.
  second.driver.goto_url(pages.url("/echo"));
  testing::LogCapture logs;
  EXPECT_TRUE(archive.inject_into(second.driver, "127.0.0.1"));
  EXPECT_TRUE(logs.contains("[SingleUserArchive] 注入 cookies: domain=127.0.0.1, count=2"));
  EXPECT_TRUE(logs.contains("[SingleUserArchive] 注入 storage: local=2, session=1"));

  second.driver.goto_url(pages.url("/echo"));
  const std::string sent = pages.echo_cookies().back();
  EXPECT_NE(sent.find("sid=s1"), std::string::npos) << sent;
  EXPECT_NE(sent.find("pref=x.y"), std::string::npos) << sent;
  EXPECT_EQ(second.driver.eval_js("localStorage.getItem('名')"), "值 \"q\"");
  EXPECT_EQ(second.driver.eval_js("localStorage.getItem('token')"), "t-1");
  EXPECT_EQ(second.driver.eval_js("sessionStorage.getItem('tab')"), "2");
}

TEST_F(ArchiveBrowser, InjectionIsRefusedOnAnotherSite) {
  Browser second(&pages);
  // The same server and port under another host name: the echo page loads as usual, but neither
  // the archive nor the browser counts it as 127.0.0.1.
  const std::string other = "http://localhost:" + std::to_string(pages.port()) + "/echo";
  second.driver.goto_url(other);
  testing::LogCapture logs;
  // True means that the domain is in the archive, not that something was written.
  EXPECT_TRUE(archive.inject_into(second.driver, "127.0.0.1"));
  EXPECT_EQ(logs.texts("warning"),
            std::vector<std::string>{"[SingleUserArchive] 当前页面不属于该域，跳过注入: "
                                     "domain=127.0.0.1, host=localhost"});

  second.driver.goto_url(other);
  EXPECT_EQ(pages.echo_cookies().back(), "");
  EXPECT_EQ(second.driver.eval_js("localStorage.getItem('token')"), nullptr);
  EXPECT_EQ(second.driver.get_cookies_sync(), Json::array());
}

}  // namespace
}  // namespace gleanstack::crawler
