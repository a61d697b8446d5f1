// A small HTTP client over libcurl: one request at a time on a reusable session, http and
// https only, with time-outs and optional redirects.
#pragma once

#include <chrono>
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
  std::chrono::milliseconds timeout{30000};          // whole transfer
  std::chrono::milliseconds connect_timeout{10000};  // connection set-up
  bool follow_redirects = true;
  long max_redirects = 10;
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;  // of the final response, in arrival order
  std::string body;
  std::string final_url;  // address of the final response (after redirects)

  // The first header of that name (case-insensitive), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
};

// A transfer that failed before a response arrived (bad address, refused connection,
// time-out, forbidden scheme, too many redirects).
class HttpError : public OSError {
 public:
  using OSError::OSError;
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
  // response arrived; an interrupt while waiting throws Interrupted.
  HttpResponse request(const HttpRequest& req);

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
};

// A one-off request on a fresh session.
HttpResponse http_request(const HttpRequest& req);

}  // namespace gleanstack::utils
