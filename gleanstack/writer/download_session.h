// The downloader's HTTP session: libcurl handles that share one connection pool and DNS
// cache, used from many threads at once, with a retry policy. http and https only, also
// across redirects.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "gleanstack/core/errors.h"
#include "gleanstack/writer/file.h"

namespace gleanstack::writer::detail {

struct RetryPolicy {
  int retries = 0;            // retries after a failed connect, a broken read or a listed status
  double backoff_factor = 0;  // seconds; the wait before retry n is factor * 2^(n-1)
};

// Answer statuses that are retried.
bool is_retried_status(long status);

// A request that failed: no answer, a broken answer, or a final status of 400 and above
// (then status() holds it).
class HttpFailure : public OSError {
 public:
  HttpFailure(const std::string& message, std::optional<long> status)
      : OSError(message), status_(status) {}
  std::optional<long> status() const { return status_; }

 private:
  std::optional<long> status_;
};

struct ResponseHead {
  long status = 0;
  HeaderList headers;  // of the final answer
  std::string url;     // address of the final answer
};

// Takes the body of an answer below status 400. begin() may come again, for a fresh answer,
// when a broken read is retried; the body then starts over.
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual void begin(const ResponseHead& head) = 0;
  virtual void write(std::string_view piece) = 0;
};

// Set by a download run on its worker threads: transfers and waits of the thread end with
// Interrupted once it is true.
class CancelScope {
 public:
  explicit CancelScope(const std::atomic<bool>* flag);
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

  // True when the calling thread's run was cancelled or an interrupt is pending.
  static bool cancelled() noexcept;
  // Throws Interrupted when cancelled() (consuming a pending interrupt).
  static void check();
  // Sleeps, ending early with Interrupted when cancelled.
  static void sleep(std::chrono::milliseconds duration);

 private:
  const std::atomic<bool>* previous_;
};

class DownloadSession {
 public:
  // `pool_size`: idle connections kept for reuse (at least 5).
  DownloadSession(RetryPolicy policy, bool trust_env, long pool_size);
  ~DownloadSession();
  DownloadSession(const DownloadSession&) = delete;
  DownloadSession& operator=(const DownloadSession&) = delete;

  // GETs `url` (encoded as a browser sends it; one holding a NUL fails) with `headers`,
  // following redirects. `timeout` bounds connecting and each wait
  // for data. The body of a final answer below 400 goes to `sink`, content coding removed.
  // Throws HttpFailure; an error of the sink passes unchanged and is not retried.
  void get(const std::string& url, const HeaderList& headers, std::chrono::seconds timeout,
           BodySink& sink);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace gleanstack::writer::detail
