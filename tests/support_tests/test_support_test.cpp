/*
 * Checks the test helpers themselves: a loopback TestServer that answers both added routes and
 * fixture pages, and a Chromium whose lifetime is bound to a scope. Routes are added before
 * start(), and the port is read after it.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include "tests/support/chromium.h"
#include "tests/support/http_server.h"
#include "tests/support/paths.h"

namespace gleanstack::testing {
namespace {

TEST(TestSupport, ServerServesFixturesAndRoutes) {
  TestServer srv;
  srv.server().Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_param_value("q"), "text/plain");
  });
  srv.start();
  httplib::Client client("127.0.0.1", srv.port());
  auto res = client.Get("/echo?q=hi");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "hi");
  auto page = client.Get("/pages/hello.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("Hello"), std::string::npos);
}

TEST(TestSupport, ChromiumAnswersOnItsDebuggingPortAndIsStopped) {
  GLEANSTACK_REQUIRE_CHROMIUM();
  std::filesystem::path profile;
  int port = 0;
  {
    Chromium chromium;
    port = chromium.port();
    profile = chromium.profile_dir();
    httplib::Client client("127.0.0.1", port);
    auto res = client.Get("/json/version");
    ASSERT_TRUE(res);
    EXPECT_NE(res->body.find("webSocketDebuggerUrl"), std::string::npos);
  }
  // The block above has ended, so the destructor has run; the profile path and the port were
  // copied out first because the object is gone by now.
  EXPECT_FALSE(std::filesystem::exists(profile));
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(1);
  EXPECT_FALSE(client.Get("/json/version"));
}

}  // namespace
}  // namespace gleanstack::testing
