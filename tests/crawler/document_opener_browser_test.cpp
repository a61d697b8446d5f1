/*
 * Opens an echo page in a real Chromium and checks when a cookie jar takes effect. Each test
 * clears what earlier pages left in the shared browser, opens the page with a jar, then compares
 * the cookies seen by the server, request by request, with the HTML in the capture. A cookie list
 * is sent with the single request, while a cookie map needs the page to be loaded twice.
 */
#include <gtest/gtest.h>

#include <memory>

#include "gleanstack/browser/devtools_driver.h"
#include "gleanstack/crawler/document_opener.h"
#include "tests/crawler/session_pages.h"
#include "tests/support/chromium.h"
#include "tests/support/paths.h"

namespace gleanstack::crawler {
namespace {

using testing::SessionPages;

std::shared_ptr<CrawlOptions> jar_options(Json cookies, Json storage) {
  auto options = std::make_shared<CrawlOptions>();
  options->wait_for = "load";
  options->profile = LoginProfile{
      .kind = "cookie_jar", .cookies = std::move(cookies), .storage = std::move(storage)};
  return options;
}

TEST(DocumentOpenerBrowser, CookieListArrivesWithTheFirstRequest) {
  GLEANSTACK_REQUIRE_CHROMIUM();
  SessionPages pages;
  const std::string endpoint = testing::shared_chromium().endpoint();
  pages.forget_browser_state(endpoint);
  auto driver = std::make_shared<browser::DevtoolsDriver>(endpoint);
  DocumentOpener opener(driver);

  // No page is open when the list is set, so the record carries its own url to say which site the
  // cookie belongs to.
  const Json cookies =
      Json::array({Json{{"name", "sid"}, {"value", "abc"}, {"url", pages.url("/")}}});
  const TreeCapture snap = opener.open(
      pages.url("/echo"), jar_options(cookies, {{"localStorage", {{"theme", "dark"}}}}));
  opener.close();

  // One request, already carrying the cookie; the storage is not written then.
  EXPECT_EQ(pages.echo_cookies(), std::vector<std::string>{"sid=abc"});
  const std::string html = snap.value("html", "");
  EXPECT_NE(html.find("cookie=sid=abc"), std::string::npos) << html;
  EXPECT_NE(html.find("local=null;session=null"), std::string::npos) << html;
}

TEST(DocumentOpenerBrowser, CookieMapAndStorageArePresentAfterTheSecondNavigation) {
  GLEANSTACK_REQUIRE_CHROMIUM();
  SessionPages pages;
  const std::string endpoint = testing::shared_chromium().endpoint();
  pages.forget_browser_state(endpoint);
  auto driver = std::make_shared<browser::DevtoolsDriver>(endpoint);
  DocumentOpener opener(driver);

  // A private-use character outside the basic plane and both quote kinds.
  const std::string odd = "\xf3\xb0\x80\x80 it's \"x\" \\ 中文";
  const Json storage = {{"localStorage", {{"theme", "dark"}, {"odd", odd}}},
                        {"sessionStorage", {{"tab", "2"}}}};
  const TreeCapture snap = opener.open(pages.url("/echo"), jar_options({{"sid", "abc"}}, storage));

  // The map names no site, so the first request goes out bare and the cookie is seen on the
  // second.
  EXPECT_EQ(pages.echo_cookies(), (std::vector<std::string>{"", "sid=abc"}));
  const std::string html = snap.value("html", "");
  EXPECT_NE(html.find("cookie=sid=abc"), std::string::npos) << html;
  EXPECT_NE(html.find("local=dark;session=2"), std::string::npos) << html;
  // The echoed HTML shows just theme and tab, so the odd value is read back through the page; this
  // must come before close.
  EXPECT_EQ(driver->eval_js("localStorage.getItem('odd')"), odd);
  opener.close();
  EXPECT_FALSE(opener.is_browser_started());
}

}  // namespace
}  // namespace gleanstack::crawler
