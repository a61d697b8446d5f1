#include "gleanstack/utils/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "gleanstack/core/interrupt.h"
#include "gleanstack/core/text.h"
#include "gleanstack/utils/url.h"

namespace gleanstack::utils {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw HttpError("curl could not be initialised");
    }
  });
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct BodySink {
  std::string* body;
  std::size_t cap;  // 0: none
  bool too_large = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const std::size_t n = size * count;
  if (sink->cap > 0 && sink->body->size() + n > sink->cap) {
    sink->too_large = true;
    return 0;  // stops the transfer
  }
  sink->body->append(data, n);
  return n;
}

// Keeps the headers of the latest response only: a status line starts a new block.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* headers = static_cast<HttpHeaders*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    headers->clear();
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    headers->emplace_back(strip(line.substr(0, colon)), strip(line.substr(colon + 1)));
  }
  return size * count;
}

int on_progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return interrupt_pending() ? 1 : 0;
}

void set(CURL* curl, CURLoption option, auto value) {
  const CURLcode rc = curl_easy_setopt(curl, option, value);
  if (rc != CURLE_OK) {
    throw HttpError(std::string("curl option refused: ") + curl_easy_strerror(rc));
  }
}

constexpr std::string_view kLoopbackHosts = "localhost,127.0.0.0/8,::1";

// A variable of the environment; an empty one counts as unset, as curl reads them.
std::optional<std::string> env_value(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// The bytes of an IP address (4 or 16), or empty when `text` is none. A host taken from an
// address may use the short IPv4 forms ("127.1"), which curl reads as addresses too.
std::vector<unsigned char> ip_bytes(std::string_view text, bool short_forms) {
  const std::string host(text.substr(0, text.find('%')));  // without an IPv6 zone
  std::vector<unsigned char> bytes(16);
  if (host.find(':') != std::string::npos) {
    if (inet_pton(AF_INET6, host.c_str(), bytes.data()) == 1) return bytes;
    return {};
  }
  bytes.resize(4);
  in_addr v4{};
  if (short_forms ? inet_aton(host.c_str(), &v4) != 0
                  : inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    std::memcpy(bytes.data(), &v4, 4);
    return bytes;
  }
  return {};
}

// One entry of a no-proxy list ("10.0.0.0/8", "::1") against an address.
bool ip_entry_matches(const std::vector<unsigned char>& address, std::string_view entry) {
  int bits = 0;
  if (const auto slash = entry.find('/'); slash != std::string_view::npos) {
    bits = std::atoi(std::string(entry.substr(slash + 1)).c_str());
    entry = entry.substr(0, slash);
  }
  const std::vector<unsigned char> network = ip_bytes(entry, false);
  const int width = static_cast<int>(address.size()) * 8;
  if (network.size() != address.size() || bits < 0 || bits > width) return false;
  if (bits == 0) bits = width;
  for (int i = 0; i < bits; i += 8) {
    const int left = std::min(8, bits - i);
    const auto mask = static_cast<unsigned char>(0xff << (8 - left));
    if (((address[i / 8] ^ network[i / 8]) & mask) != 0) return false;
  }
  return true;
}

// One entry of a no-proxy list ("example.com", ".example.com") against a host name: the name
// itself or any name under it.
bool name_entry_matches(std::string_view name, std::string_view entry) {
  if (entry.ends_with('.')) entry.remove_suffix(1);
  if (entry.starts_with('.')) entry.remove_prefix(1);
  if (entry.empty() || entry.size() > name.size()) return false;
  const std::string_view tail = name.substr(name.size() - entry.size());
  if (ascii_lower(tail) != ascii_lower(entry)) return false;
  return tail.size() == name.size() || name[name.size() - entry.size() - 1] == '.';
}

// True when a no-proxy list (entries parted by commas or blanks) names `host`, by curl's
// rules: "*" alone names every host; an address is matched against addresses and ranges, a
// name against names.
bool no_proxy_names(std::string_view list, std::string_view host) {
  if (host.empty()) return false;
  if (list == "*") return true;
  const std::vector<unsigned char> address = ip_bytes(host, true);
  if (address.empty() && host.ends_with('.')) host.remove_suffix(1);
  std::size_t at = 0;
  while (at < list.size()) {
    const std::size_t end = std::min(list.find_first_of(", \t", at), list.size());
    const std::string_view entry = list.substr(at, end - at);
    at = end + 1;
    if (entry.empty()) continue;
    if (address.empty() ? name_entry_matches(host, entry) : ip_entry_matches(address, entry)) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string no_proxy_list() {
  std::optional<std::string> listed = env_value("no_proxy");
  if (!listed) listed = env_value("NO_PROXY");
  if (!listed) return std::string(kLoopbackHosts);
  if (*listed == "*") return *listed;
  return *listed + "," + std::string(kLoopbackHosts);
}

std::optional<std::string> environment_proxy(std::string_view url) {
  UrlParts parts;
  try {
    parts = urlsplit(url);
  } catch (const ValueError&) {
    return std::nullopt;
  }
  if (parts.scheme.empty() || no_proxy_names(no_proxy_list(), parts.hostname())) {
    return std::nullopt;
  }
  const std::string name = parts.scheme + "_proxy";
  std::optional<std::string> proxy = env_value(name);
  // HTTP_PROXY is never read: a CGI program finds a client's "Proxy:" header there.
  if (!proxy && parts.scheme != "http") {
    std::string upper = name;
    for (char& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    proxy = env_value(upper);
  }
  if (!proxy) proxy = env_value("all_proxy");
  if (!proxy) proxy = env_value("ALL_PROXY");
  if (!proxy) return std::nullopt;
  if (proxy->find("://") != std::string::npos) return strip_userinfo(*proxy);
  return strip_userinfo("http://" + *proxy).substr(7);
}

std::string proxy_note(std::string_view url) {
  const std::optional<std::string> proxy = environment_proxy(url);
  return proxy ? " (through the proxy " + *proxy + ")" : std::string();
}

struct HttpSession::Handle {
  struct Deleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
  };
  struct ShareDeleter {
    void operator()(CURLSH* share) const { curl_share_cleanup(share); }
  };
  // The cookie store once cookies are on. It outlives the handle's options, which every
  // request resets, and goes after the handle that uses it.
  std::unique_ptr<CURLSH, ShareDeleter> cookies;
  std::unique_ptr<CURL, Deleter> curl;
};

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  const std::string wanted = ascii_lower(name);
  for (const auto& [key, value] : headers) {
    if (ascii_lower(key) == wanted) return value;
  }
  return std::nullopt;
}

HttpSession::HttpSession() : handle_(std::make_unique<Handle>()) {
  global_init();
  handle_->curl.reset(curl_easy_init());
  if (!handle_->curl) throw HttpError("curl could not create a handle");
}

HttpSession::~HttpSession() = default;
HttpSession::HttpSession(HttpSession&&) noexcept = default;
HttpSession& HttpSession::operator=(HttpSession&&) noexcept = default;

HttpResponse HttpSession::request(const HttpRequest& req) {
  if (!handle_) throw HttpError("HTTP session was moved from");
  CURL* curl = handle_->curl.get();
  curl_easy_reset(curl);

  HttpResponse response;
  char error[CURL_ERROR_SIZE] = {};
  set(curl, CURLOPT_ERRORBUFFER, error);
  set(curl, CURLOPT_URL, req.url.c_str());
  set(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  set(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(curl, CURLOPT_NOSIGNAL, 1L);
  set(curl, CURLOPT_NOPROXY, no_proxy_list().c_str());
  set(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  set(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
  if (req.idle_timeout.count() > 0) {
    // At least one byte per idle_timeout (curl counts in whole seconds).
    const long seconds = static_cast<long>((req.idle_timeout.count() + 999) / 1000);
    set(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(curl, CURLOPT_LOW_SPEED_TIME, seconds);
  }
  set(curl, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  set(curl, CURLOPT_MAXREDIRS, req.max_redirects);
  if (req.decode_content) set(curl, CURLOPT_ACCEPT_ENCODING, "");
  // Cookies live in the session's store. The empty cookie file switches the cookie engine on
  // for this request; the file list it makes is dropped again afterwards, since the next
  // request's reset would lose it.
  struct CookieFiles {
    CURL* curl = nullptr;
    ~CookieFiles() {
      if (curl != nullptr) curl_easy_setopt(curl, CURLOPT_COOKIEFILE, nullptr);
    }
  } cookie_files;
  if (handle_->cookies) {
    set(curl, CURLOPT_SHARE, handle_->cookies.get());
    cookie_files.curl = curl;
    set(curl, CURLOPT_COOKIEFILE, "");
  }
  BodySink sink{&response.body, req.max_body_bytes};
  set(curl, CURLOPT_WRITEFUNCTION, on_body);
  set(curl, CURLOPT_WRITEDATA, &sink);
  set(curl, CURLOPT_HEADERFUNCTION, on_header);
  set(curl, CURLOPT_HEADERDATA, &response.headers);
  set(curl, CURLOPT_NOPROGRESS, 0L);
  set(curl, CURLOPT_XFERINFOFUNCTION, on_progress);

  const std::string method = req.method.empty() ? "GET" : req.method;
  if (method == "HEAD") {
    set(curl, CURLOPT_NOBODY, 1L);
  } else if (method != "GET" || !req.body.empty()) {
    // Every other method carries a body (possibly empty), so a Content-Length is sent.
    set(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    set(curl, CURLOPT_POSTFIELDS, req.body.c_str());
    if (method != "POST") set(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  Slist headers;
  for (const auto& [key, value] : req.headers) {
    const std::string line = value.empty() ? key + ";" : key + ": " + value;
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown == nullptr) throw HttpError("curl could not add a header");
    (void)headers.release();
    headers.reset(grown);
  }
  if (headers) set(curl, CURLOPT_HTTPHEADER, headers.get());

  const CURLcode rc = curl_easy_perform(curl);
  // The handle keeps pointers into this frame; drop them before it goes.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  if (rc == CURLE_WRITE_ERROR && sink.too_large) {
    response.body.clear();
    response.body_too_large = true;
  } else if (rc != CURLE_OK) {
    if (rc == CURLE_ABORTED_BY_CALLBACK) check_interrupt();
    const std::string detail = error[0] != '\0' ? error : curl_easy_strerror(rc);
    // The proxy, if any, of the address the transfer ended at (after redirects).
    char* last = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &last) != CURLE_OK) last = nullptr;
    const std::string text = method + " " + req.url + " failed: " + detail +
                             proxy_note(last != nullptr ? std::string_view(last) : req.url);
    if (rc == CURLE_OPERATION_TIMEDOUT) throw HttpTimeoutError(text);
    throw HttpError(text);
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  char* effective = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
    response.final_url = effective;
  }
  return response;
}

void HttpSession::enable_cookies() {
  if (!handle_) throw HttpError("HTTP session was moved from");
  if (handle_->cookies) return;
  std::unique_ptr<CURLSH, Handle::ShareDeleter> share(curl_share_init());
  if (!share ||
      curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE) != CURLSHE_OK) {
    throw HttpError("curl could not keep cookies");
  }
  handle_->cookies = std::move(share);
}

HttpResponse http_request(const HttpRequest& req) {
  HttpSession session;
  return session.request(req);
}

}  // namespace gleanstack::utils
