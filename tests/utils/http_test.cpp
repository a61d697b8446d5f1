#include "gleanstack/utils/http.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "gleanstack/core/interrupt.h"
#include "tests/support/http_server.h"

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
  } catch (const HttpError& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.rfind("GET " + server_.url("/slow") + " failed: ", 0), 0u) << text;
  }
  EXPECT_THROW(http_request({.url = "http://127.0.0.1:9/"}), HttpError);
  EXPECT_THROW(http_request({.url = "not an address"}), HttpError);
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
