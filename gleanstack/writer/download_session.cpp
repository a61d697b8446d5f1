/*
 * Fetches web addresses over libcurl from many threads, streaming each body into a caller's sink.
 * A get() call encodes the address and headers once, then loops: it takes an idle handle, runs
 * attempt(), gives the handle back, and returns, throws or waits before another try. While curl
 * runs, its callbacks fill a Transfer on attempt()'s stack, which judges the answer at its first
 * body piece, or after the transfer when there was no body. All handles work through one share
 * object, locked by one mutex per kind of data. A thread-local flag set by CancelScope ends both
 * transfers and waits.
 */
#include "gleanstack/writer/download_session.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <mutex>
#include <vector>

#include "gleanstack/core/interrupt.h"
#include "gleanstack/core/text.h"
#include "gleanstack/utils/http.h"
#include "gleanstack/utils/url.h"

namespace gleanstack::writer::detail {
namespace {

constexpr long kMaxRedirects = 30;
constexpr long kBufferSize = 256 * 1024;
constexpr double kMaxBackoffSeconds = 120;

// Flag of the calling thread's innermost CancelScope, null outside one. The scope stores only the
// pointer, so the flag must outlive it.
thread_local const std::atomic<bool>* t_cancel = nullptr;

// Sessions may be built on several threads at once, so call_once runs the initialisation. If it
// throws, the once_flag stays unset and the next session tries again.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw RuntimeError("curl could not be initialised");
    }
  });
}

// The value goes through a C variadic call that converts nothing, so T must be exactly the type
// the option expects. That is why callers write 1L rather than 1.
template <typename T>
void set(CURL* curl, CURLoption option, T value) {
  const CURLcode rc = curl_easy_setopt(curl, option, value);
  if (rc != CURLE_OK) {
    throw RuntimeError("curl option " + std::to_string(static_cast<int>(option)) +
                       " refused: " + curl_easy_strerror(rc));
  }
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool clean_header_text(std::string_view text) {
  // The length 3 keeps the NUL in the search set; a plain literal would end before it. CR or LF
  // would start a new header line, and a NUL would cut the line short at c_str().
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

Slist header_lines(const HeaderList& headers) {
  Slist list;
  for (const auto& [name, value] : headers) {
    if (name.empty() || name.find(':') != std::string::npos || !clean_header_text(name) ||
        !clean_header_text(value) || name.find_first_of(" \t") != std::string::npos) {
      throw HttpFailure("Invalid request header " + name, std::nullopt);
    }
    // curl takes "Name:" with nothing behind it as an order to leave that header out; "Name;"
    // sends it with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    // A failed append returns null and leaves the old list intact, still owned by `list`. After
    // success the result heads the same nodes, so ownership is released before reset(), which
    // would otherwise free the list just extended.
    if (grown == nullptr) throw RuntimeError("curl could not add a header");
    (void)list.release();
    list.reset(grown);
  }
  return list;
}

// Failures worth another try: the connection could not be made or broke, or no (whole)
// answer came in time.
bool is_retried_error(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_QUIC_CONNECT_ERROR:
      return true;
    // Failures that another try would hardly change, such as too many redirects or a rejected
    // certificate, end the request at once.
    default:
      return false;
  }
}

// Statuses below 500 read as client errors: 404 with "Not Found" gives "404 Client Error: Not
// Found for url: ...". HTTP/2 sends no reason, and then that part is left out.
std::string status_message(long status, const std::string& reason, const std::string& url) {
  std::string text = std::to_string(status) + (status < 500 ? " Client Error" : " Server Error");
  if (!reason.empty()) text += ": " + reason;
  return text + " for url: " + utils::redact_url(url);
}

// One transfer's state, seen by the callbacks.
struct Transfer {
  // Why a callback ended the transfer. curl reports the same write error for each of these causes,
  // so the real one is kept here.
  enum class Stop { none, retry_status, error_status, sink_error };

  CURL* curl = nullptr;
  BodySink* sink = nullptr;
  // False on the last allowed attempt, which turns a 503 there into an error status instead of
  // another retry.
  bool may_retry = false;
  bool begun = false;
  Stop stop = Stop::none;
  // An exception must not unwind through curl's C frames, so it is parked here and rethrown by
  // attempt() once curl has returned.
  std::exception_ptr sink_error;
  ResponseHead head;
  std::string reason;

  // At the start of the final answer's body: retry, refuse or hand it to the sink.
  bool decide() {
    // curl discards the bodies of redirects it follows, so at the first body piece the status and
    // address are those of the final answer.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &head.status);
    char* effective = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
      head.url = effective;
    }
    // Must come before the test for 400 and above, which would also catch each retried status.
    if (may_retry && is_retried_status(head.status)) {
      stop = Stop::retry_status;
      return false;
    }
    if (head.status >= 400) {
      stop = Stop::error_status;
      return false;
    }
    try {
      sink->begin(head);
    } catch (...) {
      sink_error = std::current_exception();
      stop = Stop::sink_error;
      return false;
    }
    begun = true;
    return true;
  }
};

// Sees the header lines of each answer in a redirect chain. A status line starts a new answer and
// clears what the one before left, so the final answer's headers remain.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    transfer->head.headers.clear();
    transfer->reason.clear();
    // "HTTP/1.1 404 Not Found": the reason follows the second blank.
    const auto first = line.find(' ');
    // In "HTTP/1.1 404 Not Found" the blanks are at 8 and 12, so the reason starts at 13.
    const auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second != std::string_view::npos) transfer->reason = strip(line.substr(second + 1));
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    transfer->head.headers.emplace_back(strip(line.substr(0, colon)),
                                        strip(line.substr(colon + 1)));
  }
  return size * count;
}

// Returning less than was offered makes curl give up the transfer; `stop` has been set by then, so
// attempt() can tell why.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  if (!transfer->begun && !transfer->decide()) return 0;
  try {
    transfer->sink->write(std::string_view(data, size * count));
  } catch (...) {
    transfer->sink_error = std::current_exception();
    transfer->stop = Transfer::Stop::sink_error;
    return 0;
  }
  return size * count;
}

// curl also calls this while no data arrives, so a stalled transfer can be cancelled. A nonzero
// answer ends it with CURLE_ABORTED_BY_CALLBACK.
int on_progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return CancelScope::cancelled() ? 1 : 0;
}

}  // namespace

bool is_retried_status(long status) {
  return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

// Scopes nest: the destructor puts the outer flag back, so it has to run on the same thread and in
// reverse order of construction.
CancelScope::CancelScope(const std::atomic<bool>* flag) : previous_(t_cancel) { t_cancel = flag; }

CancelScope::~CancelScope() { t_cancel = previous_; }

bool CancelScope::cancelled() noexcept {
  return interrupt_pending() || (t_cancel != nullptr && t_cancel->load());
}

void CancelScope::check() {
  check_interrupt();
  if (t_cancel != nullptr && t_cancel->load()) throw Interrupted();
}

void CancelScope::sleep(std::chrono::milliseconds duration) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + duration;
  for (;;) {
    check();
    // Rounding up keeps a remainder of 0.4 ms from counting as 0 and ending the sleep early.
    // Slices of at most 50 ms let a cancellation be noticed soon.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0) return;
    sleep_for(std::min(left, std::chrono::milliseconds(50)));
  }
}

struct DownloadSession::Impl {
  RetryPolicy policy;
  bool trust_env = false;
  long pool_size = 5;

  struct ShareDeleter {
    void operator()(CURLSH* share) const { curl_share_cleanup(share); }
  };
  struct EasyDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
  };
  using Easy = std::unique_ptr<CURL, EasyDeleter>;

  // Indexed by curl_lock_data. The share holds a raw pointer to this Impl, so the object must stay
  // at one address.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  // Declared after the mutexes, so it is destroyed while they still exist; curl's cleanup may call
  // lock() itself.
  std::unique_ptr<CURLSH, ShareDeleter> share;
  // Handles between transfers, each with its own event loop kept; they go before the share.
  std::mutex idle_mutex;
  std::vector<Easy> idle;

  // Creates a handle when none is idle, outside the lock. The list never shrinks, so it grows to
  // the largest number of get() calls that ran at once.
  Easy acquire() {
    {
      std::lock_guard guard(idle_mutex);
      if (!idle.empty()) {
        Easy easy = std::move(idle.back());
        idle.pop_back();
        return easy;
      }
    }
    Easy easy(curl_easy_init());
    if (!easy) throw RuntimeError("curl could not create a handle");
    // Only a handle that never ran takes another buffer size.
    curl_easy_setopt(easy.get(), CURLOPT_BUFFERSIZE, kBufferSize);
    return easy;
  }

  void release(Easy easy) {
    std::lock_guard guard(idle_mutex);
    idle.push_back(std::move(easy));
  }

  // The access kind is ignored: shared readers lock exclusively too.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks.at(static_cast<std::size_t>(data)).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks.at(static_cast<std::size_t>(data)).unlock();
  }

  // One transfer. Answers true when done, false when it should be tried again.
  bool attempt(CURL* curl, const std::string& url, curl_slist* headers,
               std::chrono::seconds timeout, BodySink& sink, bool may_retry, bool& retryable,
               std::string& failure) {
    Transfer transfer;
    transfer.curl = curl;
    transfer.sink = &sink;
    transfer.may_retry = may_retry;
    char error[CURL_ERROR_SIZE] = {};
    // Serves as the connect limit and as the longest stretch below 1 byte per second. The total
    // time has no limit, so a big file may take as long as it keeps moving.
    const long seconds = static_cast<long>(timeout.count());
    set(curl, CURLOPT_ERRORBUFFER, error);
    set(curl, CURLOPT_URL, url.c_str());
    set(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    set(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(curl, CURLOPT_FOLLOWLOCATION, 1L);
    set(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
    set(curl, CURLOPT_NOSIGNAL, 1L);
    set(curl, CURLOPT_SHARE, share.get());
    set(curl, CURLOPT_CONNECTTIMEOUT, seconds);
    set(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(curl, CURLOPT_LOW_SPEED_TIME, seconds);
    set(curl, CURLOPT_ACCEPT_ENCODING, "");
    set(curl, CURLOPT_MAXCONNECTS, pool_size);
    set(curl, CURLOPT_HTTPHEADER, headers);
    set(curl, CURLOPT_HEADERFUNCTION, on_header);
    set(curl, CURLOPT_HEADERDATA, &transfer);
    set(curl, CURLOPT_WRITEFUNCTION, on_body);
    set(curl, CURLOPT_WRITEDATA, &transfer);
    set(curl, CURLOPT_NOPROGRESS, 0L);
    set(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    if (trust_env) {
      set(curl, CURLOPT_NOPROXY, utils::no_proxy_list().c_str());
    } else {
      set(curl, CURLOPT_PROXY, "");
    }

    // The callbacks run on this thread, which is how on_progress() finds the thread's own cancel
    // flag.
    CURLcode rc = curl_easy_perform(curl);
    // The handle is kept for the next transfer: drop its pointers into this frame.
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    // curl stores only the pointer to the header list, which belongs to get() and serves all of
    // its attempts.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
    if (rc == CURLE_OK && !transfer.begun && transfer.stop == Transfer::Stop::none) {
      transfer.decide();  // an answer without a body
    }
    // Looked at before rc, which says no more than "write error" when a callback refused the body,
    // and is CURLE_OK for an empty 404.
    switch (transfer.stop) {
      case Transfer::Stop::retry_status:
        retryable = true;
        failure = status_message(transfer.head.status, transfer.reason, transfer.head.url);
        return false;
      case Transfer::Stop::error_status:
        throw HttpFailure(status_message(transfer.head.status, transfer.reason, transfer.head.url),
                          transfer.head.status);
      case Transfer::Stop::sink_error:
        std::rethrow_exception(transfer.sink_error);
      case Transfer::Stop::none:
        break;
    }
    if (rc == CURLE_OK) return true;
    // Normally throws Interrupted. If the condition has gone by now, the code below reports a
    // plain failure that is not retried.
    if (rc == CURLE_ABORTED_BY_CALLBACK) CancelScope::check();
    retryable = is_retried_error(rc);
    failure = error[0] != '\0' ? error : curl_easy_strerror(rc);
    if (trust_env) {
      char* last = nullptr;
      if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &last) != CURLE_OK) last = nullptr;
      failure += utils::proxy_note(last != nullptr ? std::string_view(last) : url);
    }
    return false;
  }
};

DownloadSession::DownloadSession(RetryPolicy policy, bool trust_env, long pool_size)
    : impl_(std::make_unique<Impl>()) {
  // Has to precede the first curl call; building Impl creates no curl object yet.
  global_init();
  impl_->policy = policy;
  impl_->trust_env = trust_env;
  impl_->pool_size = std::max(5L, pool_size);
  impl_->share.reset(curl_share_init());
  if (!impl_->share) throw RuntimeError("curl could not create a share handle");
  CURLSH* share = impl_->share.get();
  // The lock functions and their user pointer are set before any handle uses the share, since
  // several threads work on it at once.
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock);
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  curl_share_setopt(share, CURLSHOPT_USERDATA, impl_.get());
  for (const curl_lock_data data :
       {CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_SSL_SESSION}) {
    if (curl_share_setopt(share, CURLSHOPT_SHARE, data) != CURLSHE_OK) {
      throw RuntimeError("curl could not share its connections");
    }
  }
}

DownloadSession::~DownloadSession() = default;

void DownloadSession::get(const std::string& url, const HeaderList& headers,
                          std::chrono::seconds timeout, BodySink& sink) {
  // Zero would not mean "at once" to curl: it selects the default connect limit and switches the
  // low-speed check off.
  if (timeout.count() <= 0) throw ValueError("timeout must be greater than 0");
  std::string wire;
  try {
    wire = utils::encode_web_url(url);
  } catch (const ValueError& e) {
    throw HttpFailure(e.what(), std::nullopt);
  }
  const Slist lines = header_lines(headers);
  // Counts the extra tries: 2 allows attempts 0, 1 and 2, and may_retry is true for the first two.
  const int retries = std::max(0, impl_->policy.retries);
  for (int attempt = 0;; ++attempt) {
    CancelScope::check();
    // Every transfer sets the same options anew, so a handle needs no reset between them.
    Impl::Easy easy = impl_->acquire();
    bool retryable = false;
    std::string failure;
    bool done = false;
    try {
      done = impl_->attempt(easy.get(), wire, lines.get(), timeout, sink, attempt < retries,
                            retryable, failure);
    } catch (...) {
      impl_->release(std::move(easy));
      throw;
    }
    // Given back before the backoff wait, so another thread can use the handle meanwhile.
    impl_->release(std::move(easy));
    if (done) return;
    if (!retryable || attempt >= retries) {
      if (attempt > 0) failure += " (after " + std::to_string(attempt + 1) + " attempts)";
      throw HttpFailure(failure, std::nullopt);
    }
    // With a factor of 0.5 the waits are 0.5, 1, 2 and 4 seconds and so on; the ninth would be 128
    // and is cut to 120. A factor of 0 retries without a wait.
    const double wait =
        std::min(kMaxBackoffSeconds, impl_->policy.backoff_factor * std::pow(2.0, attempt));
    if (wait > 0) CancelScope::sleep(std::chrono::milliseconds(std::llround(wait * 1000)));
  }
}

}  // namespace gleanstack::writer::detail
