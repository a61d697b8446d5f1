// Loopback pages for the real-browser session tests: a login page that sets cookies and web
// storage, and an echo page that shows the Cookie header it received and the page's storage.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "gleanstack/browser/devtools_driver.h"
#include "tests/support/http_server.h"

namespace gleanstack::testing {

class SessionPages {
 public:
  SessionPages() {
    server_.server().Get("/login", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Set-Cookie", "sid=s1; Path=/");
      res.set_header("Set-Cookie", "pref=x.y; Path=/");
      res.set_content(
          "<html><body><script>"
          "localStorage.setItem('token', 't-1');"
          "localStorage.setItem('名', '值 \"q\"');"
          "sessionStorage.setItem('tab', '2');"
          "</script>logged in</body></html>",
          "text/html; charset=utf-8");
    });
    server_.server().Get("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string cookie = req.get_header_value("Cookie");
      {
        std::lock_guard lock(mutex_);
        cookies_.push_back(cookie);
      }
      res.set_content("<html><body><p id=\"c\">cookie=" + cookie +
                          "</p><p id=\"s\"></p><script>document.getElementById('s').textContent="
                          "'local=' + localStorage.getItem('theme') + ';session=' + "
                          "sessionStorage.getItem('tab');</script></body></html>",
                      "text/html; charset=utf-8");
    });
    server_.start();
  }

  std::string url(const std::string& path) const { return server_.url(path); }

  // Makes the shared browser at `endpoint` as good as a fresh one for these pages: no cookies,
  // nothing stored for their origin.
  void forget_browser_state(const std::string& endpoint) const {
    browser::DevtoolsDriver driver(endpoint);
    driver.start();
    driver.tab()->call_method("Network.clearBrowserCookies");
    driver.tab()->call_method(
        "Storage.clearDataForOrigin",
        Json{{"origin", "http://127.0.0.1:" + std::to_string(port())}, {"storageTypes", "all"}});
    driver.close();
  }
  int port() const { return server_.port(); }

  // The Cookie header of every request to /echo, in order ("" when none was sent).
  std::vector<std::string> echo_cookies() {
    std::lock_guard lock(mutex_);
    return cookies_;
  }

 private:
  TestServer server_;
  std::mutex mutex_;
  std::vector<std::string> cookies_;
};

}  // namespace gleanstack::testing
