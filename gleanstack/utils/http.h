// A small HTTP client over libcurl: one request at a time on a reusable session, http and
// https only, with time-outs and optional redirects.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gleanstack/core/errors.h"

namespace gleanstack::utils {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;  // sent when non-empty or when the method is not GET/HEAD
  std::chrono::milliseconds timeout{30000};          // whole transfer; 0: none
  std::chrono::milliseconds connect_timeout{10000};  // connection set-up
  std::chrono::milliseconds idle_timeout{0};         // > 0: no data for this long ends the transfer
  bool follow_redirects = true;
  long max_redirects = 10;
  bool decode_content = false;     // ask for gzip/deflate and answer the decoded body
  std::size_t max_body_bytes = 0;  // > 0: reading stops once the body would pass this size
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;  // of the final response, in arrival order
  std::string body;
  std::string final_url;  // address of the final response (after redirects)
  // The body passed the request's max_body_bytes: reading stopped and `body` is empty.
  bool body_too_large = false;

  // The first header of that name (case-insensitive), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
};

// A transfer that failed before a response arrived (bad address, refused connection,
// time-out, forbidden scheme, too many redirects).
class HttpError : public OSError {
 public:
  using OSError::OSError;
};

// A transfer that ran out of time (whole transfer, connection set-up or idle wait).
class HttpTimeoutError : public HttpError {
 public:
  using HttpError::HttpError;
};

// One curl handle, reused for each request so connections are kept alive. Not shareable
// between threads; use one session per thread.
class HttpSession {
 public:
  HttpSession();
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;
  HttpSession(HttpSession&&) noexcept;
  HttpSession& operator=(HttpSession&&) noexcept;

  // Sends the request and answers the final response of any status. Throws HttpError when no
  // response arrived (HttpTimeoutError when time ran out); an interrupt while waiting throws
  // Interrupted.
  HttpResponse request(const HttpRequest& req);

  // From now on, cookies that servers set are kept and sent back on later requests.
  void enable_cookies();

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
};

// A one-off request on a fresh session.
HttpResponse http_request(const HttpRequest& req);

// Proxies. Requests take them from the environment as curl does: `<scheme>_proxy` (also in
// upper case, except HTTP_PROXY), else all_proxy / ALL_PROXY, for hosts that no_proxy /
// NO_PROXY does not name. Loopback hosts (127.0.0.0/8, ::1, localhost and names under it)
// never go through one.

// The no-proxy list a curl handle takes (CURLOPT_NOPROXY): the environment's list with the
// loopback hosts added; "*" stays "*".
std::string no_proxy_list();

// The proxy a request to `url` goes through, without any user information in its address;
// nullopt when the request goes straight to the host.
std::optional<std::string> environment_proxy(std::string_view url);

// " (through the proxy <address>)" when a request to `url` goes through a proxy, else empty:
// for the texts of failed requests.
std::string proxy_note(std::string_view url);

}  // namespace gleanstack::utils
