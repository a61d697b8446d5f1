#include "gleanstack/utils/http.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "gleanstack/core/interrupt.h"
#include "tests/support/http_server.h"
#include "tests/support/paths.h"
#include "tests/support/temp_dir.h"

namespace gleanstack::utils {
namespace {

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
    srv.Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("file:///etc/hostname");
    });
    srv.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      res.set_content("late", "text/plain");
    });
    srv.Get("/gzip", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Encoding", "gzip");
      res.set_content(gleanstack::testing::read_file(gleanstack::testing::fixtures_dir() / "http" /
                                                     "hello.txt.gz"),
                      "text/plain");
    });
    srv.Get("/bytes", [](const httplib::Request& req, httplib::Response& res) {
      res.status =
          std::stoi(req.get_param_value("status").empty() ? "200" : req.get_param_value("status"));
      res.set_content(std::string(std::stoul(req.get_param_value("n")), 'x'), "text/plain");
    });
    srv.Get("/drip", [](const httplib::Request&, httplib::Response& res) {
      // One byte, then silence: the idle time-out must end the transfer.
      res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
        if (offset == 0) {
          sink.write("a", 1);
          return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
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
    srv.Get("/hang", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mutex_);
      released_cv_.wait_for(lock, std::chrono::seconds(30), [this] { return released_; });
      res.set_content("finally", "text/plain");
    });
    server_.start();
  }

  void TearDown() override {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    released_cv_.notify_all();
    server_.stop();
  }

  gleanstack::testing::TestServer server_;
  std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
};

TEST_F(HttpTest, MethodsHeadersAndBodies) {
  HttpSession session;
  const HttpResponse hello =
      session.request({.url = server_.url("/hello"), .headers = {{"X-Token", "t1"}}});
  EXPECT_EQ(hello.status, 200);
  EXPECT_EQ(hello.body, "hello");
  EXPECT_EQ(hello.header("x-seen"), "t1");
  EXPECT_EQ(hello.header("CONTENT-TYPE"), "text/plain");
  EXPECT_EQ(hello.header("X-Absent"), std::nullopt);
  EXPECT_EQ(hello.final_url, server_.url("/hello"));

  // The same session serves further requests.
  EXPECT_EQ(session.request({.method = "POST", .url = server_.url("/echo"), .body = "a=1"}).body,
            "POST:a=1");
  EXPECT_EQ(session.request({.method = "PUT", .url = server_.url("/echo")}).body, "PUT::0");
  EXPECT_EQ(session.request({.method = "DELETE", .url = server_.url("/echo")}).body, "DELETE");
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

  const HttpResponse kept = http_request({.url = server_.url("/hop"), .follow_redirects = false});
  EXPECT_EQ(kept.status, 302);
  EXPECT_EQ(kept.header("Location"), "/hello");
  EXPECT_EQ(kept.header("X-Hop"), "1");

  EXPECT_THROW(http_request({.url = server_.url("/hop"), .max_redirects = 0}), HttpError);
}

TEST_F(HttpTest, OnlyHttpAndHttpsAreSpoken) {
  EXPECT_THROW(http_request({.url = "file:///etc/hostname"}), HttpError);
  EXPECT_THROW(http_request({.url = "ftp://127.0.0.1/"}), HttpError);
  EXPECT_THROW(http_request({.url = server_.url("/to-file")}), HttpError);
  // Not followed, the redirect itself is an answer.
  EXPECT_EQ(http_request({.url = server_.url("/to-file"), .follow_redirects = false}).status, 302);
}

TEST_F(HttpTest, FailuresAndTimeOuts) {
  try {
    http_request({.url = server_.url("/slow"), .timeout = std::chrono::milliseconds(200)});
    FAIL() << "no error";
  } catch (const HttpTimeoutError& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.rfind("GET " + server_.url("/slow") + " failed: ", 0), 0u) << text;
  }
  EXPECT_THROW(http_request({.url = "http://127.0.0.1:9/"}), HttpError);
  EXPECT_THROW(http_request({.url = "not an address"}), HttpError);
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
  EXPECT_LT(after, before + 1024) << "grew by " << after - before << " bytes";
}

TEST_F(HttpTest, AnInterruptEndsAWaitingRequest) {
  std::thread interrupter([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    request_interrupt();
  });
  // The answer would take 30 s; the interrupt ends the wait long before.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_THROW(http_request({.url = server_.url("/hang")}), Interrupted);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
  interrupter.join();
  clear_interrupt();
}

}  // namespace
}  // namespace gleanstack::utils
