/*
 * Exercises the HTTP client against a loopback server: plain requests, redirects, proxies,
 * time-outs, body caps, cookies and interrupts. HttpTest starts a server with fixed routes for
 * each test, and the test sends requests either through a session it keeps or through
 * http_request. Two routes hold their answer back until TearDown releases them, which gives the
 * time-out and interrupt tests a silent server. The proxy tests change environment variables for
 * the length of a scope and let requests fail against a port where nothing listens, so the error
 * text shows which way curl went.
 */
#include "gleanstack/utils/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "gleanstack/core/interrupt.h"
#include "tests/support/error_text.h"
#include "tests/support/http_server.h"
#include "tests/support/paths.h"
#include "tests/support/ports.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace gleanstack::utils {
namespace {

using gleanstack::testing::free_loopback_port;
using gleanstack::testing::message_of;
using gleanstack::testing::proxies_everywhere;
using gleanstack::testing::ScopedEnv;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

// Routes are registered before start(), and a fresh server per test keeps held requests of one
// test away from the next. Handlers run on server threads, so the flag they share with the test
// thread is read and set under mutex_.
class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& srv = server_.server();
    srv.Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("X-Seen", req.get_header_value("X-Token"));
      res.set_content("hello", "text/plain");
    });
    srv.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.method + ":" + req.body, "text/plain");
    });
    srv.Put("/echo", [](const httplib::Request& req, httplib::Response& res) {
      // Content-Length is echoed because an empty PUT must still announce a length of 0.
      res.set_content(req.method + ":" + req.body + ":" + req.get_header_value("Content-Length"),
                      "text/plain");
    });
    srv.Delete("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.method, "text/plain");
    });
    srv.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("nope", "text/plain");
    });
    srv.Get("/hop", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Hop", "1");
      res.set_redirect("/hello");
    });
    srv.Get("/away", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://example.invalid/");
    });
    srv.Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("file:///etc/hostname");
    });
    srv.Get("/gzip", [](const httplib::Request&, httplib::Response& res) {
      // The fixture is compressed already; the header only declares it, so the client gets real
      // gzip bytes to decode or to leave alone.
      res.set_header("Content-Encoding", "gzip");
      res.set_content(gleanstack::testing::read_file(gleanstack::testing::fixtures_dir() / "http" /
                                                     "hello.txt.gz"),
                      "text/plain");
    });
    srv.Get("/bytes", [](const httplib::Request& req, httplib::Response& res) {
      // The status parameter may be absent and is then 200, but n has to be a number: std::stoul
      // throws on an empty text.
      res.status =
          std::stoi(req.get_param_value("status").empty() ? "200" : req.get_param_value("status"));
      res.set_content(std::string(std::stoul(req.get_param_value("n")), 'x'), "text/plain");
    });
    srv.Get("/drip", [this](const httplib::Request&, httplib::Response& res) {
      // One byte, then silence until the test ends: the idle time-out must end the transfer.
      res.set_chunked_content_provider("text/plain",
                                       [this](size_t offset, httplib::DataSink& sink) {
                                         // The provider is called again with offset 1 once the
                                         // byte is out; that second call is the one that blocks.
                                         if (offset == 0) {
                                           sink.write("a", 1);
                                           return true;
                                         }
                                         wait_for_release();
                                         sink.done();
                                         return true;
                                       });
    });
    srv.Get("/set-cookie", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Set-Cookie", "sid=abc; Path=/");
      res.set_content("set", "text/plain");
    });
    srv.Get("/cookie", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("Cookie"), "text/plain");
    });
    // Answers when the test ends.
    srv.Get("/hang", [this](const httplib::Request&, httplib::Response& res) {
      wait_for_release();
      res.set_content("finally", "text/plain");
    });
    server_.start();
  }

  // Release first, stop second: a handler still inside wait_for_release() keeps its thread busy
  // for up to 30 s, and stopping the server would have to wait for it.
  void TearDown() override {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    released_cv_.notify_all();
    server_.stop();
  }

  // The predicate is checked before sleeping, so a release that came earlier is not missed. The 30
  // s bound lets a handler end even if nobody releases it.
  void wait_for_release() {
    std::unique_lock lock(mutex_);
    released_cv_.wait_for(lock, std::chrono::seconds(30), [this] { return released_; });
  }

  gleanstack::testing::TestServer server_;
  std::mutex mutex_;
  std::condition_variable released_cv_;
  // Guarded by mutex_; set once and not reset, as each test has its own fixture object.
  bool released_ = false;
};

TEST_F(HttpTest, MethodsHeadersAndBodies) {
  HttpSession session;
  const HttpResponse hello =
      session.request({.url = server_.url("/hello"), .headers = {{"X-Token", "t1"}}});
  EXPECT_EQ(hello.status, 200);
  EXPECT_EQ(hello.body, "hello");
  // Names are looked up without regard to case, and an absent header is nullopt rather than an
  // empty text.
  EXPECT_EQ(hello.header("x-seen"), "t1");
  EXPECT_EQ(hello.header("CONTENT-TYPE"), "text/plain");
  EXPECT_EQ(hello.header("X-Absent"), std::nullopt);
  EXPECT_EQ(hello.final_url, server_.url("/hello"));

  // The same session serves further requests.
  EXPECT_EQ(session.request({.method = "POST", .url = server_.url("/echo"), .body = "a=1"}).body,
            "POST:a=1");
  // The three parts are method, body and Content-Length: no body was given, so the middle is empty
  // and the length is 0.
  EXPECT_EQ(session.request({.method = "PUT", .url = server_.url("/echo")}).body, "PUT::0");
  EXPECT_EQ(session.request({.method = "DELETE", .url = server_.url("/echo")}).body, "DELETE");
  // HEAD on a GET route: the client must not wait for the body that the headers announce.
  const HttpResponse head = session.request({.method = "HEAD", .url = server_.url("/hello")});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");

  // Any status is an answer, not an error.
  const HttpResponse missing = http_request({.url = server_.url("/missing")});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "nope");
}

TEST_F(HttpTest, RedirectsOnAndOff) {
  const HttpResponse followed = http_request({.url = server_.url("/hop")});
  EXPECT_EQ(followed.status, 200);
  EXPECT_EQ(followed.body, "hello");
  EXPECT_EQ(followed.final_url, server_.url("/hello"));
  EXPECT_EQ(followed.header("X-Hop"), std::nullopt);  // headers of the final answer only

  // With following off the 302 is returned as it came, and Location stays the relative text the
  // server sent.
  const HttpResponse kept = http_request({.url = server_.url("/hop"), .follow_redirects = false});
  EXPECT_EQ(kept.status, 302);
  EXPECT_EQ(kept.header("Location"), "/hello");
  EXPECT_EQ(kept.header("X-Hop"), "1");

  // A limit of 0 with following on makes the first redirect an error; it does not hand back the
  // 302 as follow_redirects = false does.
  EXPECT_THROW(http_request({.url = server_.url("/hop"), .max_redirects = 0}), HttpError);
}

TEST_F(HttpTest, OnlyHttpAndHttpsAreSpoken) {
  EXPECT_THROW(http_request({.url = "file:///etc/hostname"}), HttpError);
  EXPECT_THROW(http_request({.url = "ftp://127.0.0.1/"}), HttpError);
  // The scheme rule covers redirect targets too: the first address is http, and the hop to file:
  // fails.
  EXPECT_THROW(http_request({.url = server_.url("/to-file")}), HttpError);
  // Not followed, the redirect itself is an answer.
  EXPECT_EQ(http_request({.url = server_.url("/to-file"), .follow_redirects = false}).status, 302);
}

TEST_F(HttpTest, FailuresAndTimeOuts) {
  try {
    // The route would hold the answer for up to 30 s, so it is the 200 ms limit that ends this.
    http_request({.url = server_.url("/hang"), .timeout = std::chrono::milliseconds(200)});
    FAIL() << "no error";
  } catch (const HttpTimeoutError& e) {
    const std::string text = e.what();
    // rfind with position 0 only matches at the start, so this is a prefix test; the reason that
    // follows is left open.
    EXPECT_EQ(text.rfind("GET " + server_.url("/hang") + " failed: ", 0), 0u) << text;
  }
  EXPECT_THROW(http_request({.url = "http://127.0.0.1:9/"}), HttpError);
  EXPECT_THROW(http_request({.url = "not an address"}), HttpError);
}

TEST_F(HttpTest, LoopbackGoesStraightWhateverTheProxyVariablesSay) {
  // Nothing listens on this port, so a request that did go to the proxy would fail.
  const int proxy_port = free_loopback_port();
  const ScopedEnv proxies = proxies_everywhere("http://127.0.0.1:" + std::to_string(proxy_port));
  const std::string port = std::to_string(server_.port());
  // Following /hop takes two requests, so the redirect target has to bypass the proxy as well.
  for (const std::string& base : {"http://127.0.0.1:" + port, "http://localhost:" + port}) {
    EXPECT_EQ(http_request({.url = base + "/hop"}).body, "hello") << base;
  }
  {
    // The environment's own no-proxy list leaves them out as well.
    const ScopedEnv listed("no_proxy", "example.org");
    HttpSession session;
    EXPECT_EQ(session.request({.url = server_.url("/hello")}).body, "hello");
  }
  // Nothing listens there: the refusal names the host's port, not the proxy's.
  const int closed = free_loopback_port();
  // The port number in the error text is what tells a direct attempt from a proxied one, so the
  // two must differ.
  ASSERT_NE(closed, proxy_port);
  // Loopback is recognised by address range, by IPv6 address, without regard to case and for names
  // under localhost, not only in the two usual spellings.
  for (const std::string host : {"127.0.0.2", "[::1]", "LocalHost", "shop.localhost"}) {
    const std::string url = "http://" + host + ":" + std::to_string(closed) + "/";
    const std::string text = message_of([&] { http_request({.url = url}); });
    EXPECT_THAT(text, HasSubstr(" port " + std::to_string(closed))) << url;
    EXPECT_THAT(text, Not(HasSubstr("proxy"))) << url;
  }
}

TEST_F(HttpTest, AFailureThroughAProxyNamesIt) {
  const std::string proxy_port = std::to_string(free_loopback_port());
  const std::string proxy = "127.0.0.1:" + proxy_port;
  // The proxy's credentials stay out of the text.
  const ScopedEnv proxies = proxies_everywhere("http://user:secret@" + proxy);
  // curl only contacts the proxy, so nothing leaves the machine.
  for (const std::string& url : {std::string("http://example.invalid/"),
                                 std::string("https://example.invalid/"), server_.url("/away")}) {
    // For /away the first request goes straight to the loopback server and the redirect goes to
    // the proxy, yet the text still starts with the address that was asked for.
    const std::string text = message_of([&] { http_request({.url = url}); });
    EXPECT_EQ(text.rfind("GET " + url + " failed: ", 0), 0u) << text;
    EXPECT_THAT(text, HasSubstr("127.0.0.1 port " + proxy_port));  // curl went to the proxy
    // The note repeats scheme, host and port of the proxy, with the user and password taken out.
    EXPECT_THAT(text, EndsWith(" (through the proxy http://" + proxy + ")"));
    EXPECT_THAT(text, Not(HasSubstr("secret")));
  }
}

TEST(HttpProxy, PickedFromTheEnvironmentAsCurlDoes) {
  struct Case {
    std::string url;
    std::optional<std::string> proxy;
  };
  struct Setting {
    // Each setting describes a whole environment: proxy variables not listed in vars are unset.
    // The expected list is the environment's own text unchanged, a comma and the loopback entries;
    // a lone * stays as it is, since it already exempts everything.
    std::vector<std::pair<std::string, std::string>> vars;
    std::string no_proxy_list;
    std::vector<Case> cases;
  };
  const std::string loopback = "localhost,127.0.0.0/8,::1";
  const std::vector<Setting> settings = {
      {{{"http_proxy", "http://p1:3128"}, {"https_proxy", "p2:3128"}},
       loopback,
       {{"http://example.org/a", "http://p1:3128"},
        {"https://example.org/a", "p2:3128"},
        {"http://127.0.0.1:9222/json/version", std::nullopt},
        {"http://127.200.1.1/", std::nullopt},
        {"http://127.1/", std::nullopt},
        {"http://[::1]:8080/", std::nullopt},
        {"http://localhost/", std::nullopt},
        {"https://LOCALHOST./", std::nullopt},
        {"http://shop.localhost/", std::nullopt},
        {"http://notlocalhost/", "http://p1:3128"},
        {"http://localhost.example.org/", "http://p1:3128"},
        {"http://128.0.0.1/", "http://p1:3128"},
        {"http://[::2]/", "http://p1:3128"},
        {"not an address", std::nullopt}}},
      // HTTP_PROXY is never read; the other upper-case names are, and ALL_PROXY comes last.
      {{{"HTTP_PROXY", "http://p1:1"}, {"HTTPS_PROXY", "http://p2:2"}},
       loopback,
       {{"http://example.org/", std::nullopt}, {"https://example.org/", "http://p2:2"}}},
      {{{"https_proxy", "http://p2:2"}, {"ALL_PROXY", "socks5://p3:3"}},
       loopback,
       {{"http://example.org/", "socks5://p3:3"}, {"https://example.org/", "http://p2:2"}}},
      // Credentials are left out, with or without a scheme.
      {{{"http_proxy", "http://user:pw@p1:1/"}, {"https_proxy", "user:pw@p2:2"}},
       loopback,
       {{"http://example.org/", "http://p1:1/"}, {"https://example.org/", "p2:2"}}},
      // no_proxy: names with what lies under them, addresses and ranges; NO_PROXY when unset.
      {{{"all_proxy", "http://p:1"}, {"no_proxy", "example.org, .corp.test 10.0.0.0/8,fd00::/8"}},
       "example.org, .corp.test 10.0.0.0/8,fd00::/8," + loopback,
       {{"http://a.example.org/", std::nullopt},
        {"http://EXAMPLE.ORG./", std::nullopt},
        {"http://notexample.org/", "http://p:1"},
        {"http://x.corp.test/", std::nullopt},
        {"http://10.1.2.3/", std::nullopt},
        {"http://11.0.0.1/", "http://p:1"},
        {"http://[fd12::1]/", std::nullopt},
        {"http://127.0.0.1/", std::nullopt}}},
      {{{"all_proxy", "http://p:1"}, {"NO_PROXY", "example.org"}},
       "example.org," + loopback,
       {{"http://example.org/", std::nullopt}, {"http://example.com/", "http://p:1"}}},
      {{{"all_proxy", "http://p:1"}, {"no_proxy", "*"}},
       "*",
       {{"http://example.org/", std::nullopt}}},
      {{}, loopback, {{"http://example.org/", std::nullopt}}},
  };
  for (const Setting& setting : settings) {
    // Unsets all eight names first, so the proxy settings of the machine running the tests cannot
    // leak in.
    const ScopedEnv cleared({{"http_proxy", std::nullopt},
                             {"HTTP_PROXY", std::nullopt},
                             {"https_proxy", std::nullopt},
                             {"HTTPS_PROXY", std::nullopt},
                             {"all_proxy", std::nullopt},
                             {"ALL_PROXY", std::nullopt},
                             {"no_proxy", std::nullopt},
                             {"NO_PROXY", std::nullopt}});
    // Declared after cleared and so destroyed before it: these names go back to unset, then the
    // machine's own values return.
    std::vector<std::unique_ptr<ScopedEnv>> vars;
    for (const auto& [name, value] : setting.vars) {
      vars.push_back(std::make_unique<ScopedEnv>(name, value));
    }
    EXPECT_EQ(no_proxy_list(), setting.no_proxy_list);
    for (const Case& c : setting.cases) {
      EXPECT_EQ(environment_proxy(c.url), c.proxy)
          << c.url << " with " << setting.vars.size() << " variables, no_proxy " << no_proxy_list();
      EXPECT_EQ(proxy_note(c.url), c.proxy ? " (through the proxy " + *c.proxy + ")" : "");
    }
  }
}

TEST_F(HttpTest, IdleTimeOutEndsASilentTransfer) {
  // The whole-transfer limit is off; only the silence after the first byte ends it.
  EXPECT_THROW(http_request({.url = server_.url("/drip"),
                             .timeout = std::chrono::milliseconds(0),
                             .idle_timeout = std::chrono::milliseconds(1000)}),
               HttpTimeoutError);
}

TEST_F(HttpTest, DecodedBodiesAndBodyCaps) {
  EXPECT_EQ(http_request({.url = server_.url("/gzip"), .decode_content = true}).body,
            "hello, decoded body");
  EXPECT_NE(http_request({.url = server_.url("/gzip")}).body, "hello, decoded body");

  // A body may be as long as the cap but not longer: 100 of 100 passes, 101 of 100 is too large. A
  // cap of 0 means no cap, so 200000 bytes come through.
  struct Case {
    std::size_t size;
    std::size_t cap;
    bool too_large;
  };
  for (const Case& c : {Case{100, 100, false}, Case{101, 100, true}, Case{200000, 100000, true},
                        Case{200000, 0, false}}) {
    const HttpResponse r = http_request(
        {.url = server_.url("/bytes?n=" + std::to_string(c.size)), .max_body_bytes = c.cap});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body_too_large, c.too_large) << c.size << " " << c.cap;
    // A body over the cap is dropped whole, not returned up to the cap.
    EXPECT_EQ(r.body.size(), c.too_large ? 0u : c.size);
  }
  // Status and headers stay readable when the body is cut off.
  const HttpResponse cut =
      http_request({.url = server_.url("/bytes?n=5000&status=404"), .max_body_bytes = 10});
  EXPECT_EQ(cut.status, 404);
  EXPECT_TRUE(cut.body_too_large);
  EXPECT_EQ(cut.header("Content-Type"), "text/plain");
}

TEST_F(HttpTest, CookiesOnlyWhenEnabled) {
  HttpSession plain;
  plain.request({.url = server_.url("/set-cookie")});
  EXPECT_EQ(plain.request({.url = server_.url("/cookie")}).body, "");

  HttpSession keeping;
  keeping.enable_cookies();
  keeping.request({.url = server_.url("/set-cookie")});
  EXPECT_EQ(keeping.request({.url = server_.url("/cookie")}).body, "sid=abc");
}

TEST_F(HttpTest, CookiesLastForManyRequestsAndCostNothingPerRequest) {
  HttpSession keeping;
  keeping.enable_cookies();
  keeping.request({.url = server_.url("/set-cookie")});
  // The server closes a connection after a few requests; the warm-up goes past the first
  // reconnection, whose memory the session keeps for later ones.
  for (int i = 0; i < 20; ++i) keeping.request({.url = server_.url("/cookie")});
  // Memory in use by this thread's allocations (the server's threads have arenas of their
  // own): a request that loses an allocation adds up over 40 requests.
  const std::size_t before = mallinfo2().uordblks;
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(keeping.request({.url = server_.url("/cookie")}).body, "sid=abc") << i;
  }
  const std::size_t after = mallinfo2().uordblks;
  // An allocation of 26 bytes or more lost in each request adds up to at least 40 * 26 = 1040 and
  // fails. The margin is added to before, not taken from after, because the values are unsigned
  // and usage may also fall.
  EXPECT_LT(after, before + 1024) << "grew by " << after - before << " bytes";
}

TEST_F(HttpTest, AnInterruptEndsAWaitingRequest) {
  // The pause lets the request below reach the server and start waiting before the interrupt is
  // raised.
  std::thread interrupter([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    request_interrupt();
  });
  // The answer would take 30 s; the interrupt ends the wait long before.
  const auto before = std::chrono::steady_clock::now();
  // EXPECT rather than ASSERT: leaving the test early would destroy a joinable thread, which
  // terminates the program.
  EXPECT_THROW(http_request({.url = server_.url("/hang")}), Interrupted);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
  interrupter.join();
  // Cleared only after the join, when no further request_interrupt() can come from the thread; a
  // flag left set could end later requests too.
  clear_interrupt();
}

}  // namespace
}  // namespace gleanstack::utils
