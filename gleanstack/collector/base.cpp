/*
 * Sends search requests over pooled HTTP connections and turns the decoded JSON answers into
 * result records. A search runs on its own thread: run_search asks the subclass hooks for path,
 * headers and parameters, fills in defaults, picks a JSON POST or a GET, and hands the answer to a
 * hook. Requests end in send, which shares idle sessions between threads under a mutex and reports
 * failures with a masked address. Closing is final: a search that reaches send afterwards fails.
 */
#include "gleanstack/collector/base.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

#include "gleanstack/core/errors.h"
#include "gleanstack/core/text.h"
#include "gleanstack/core/values.h"
#include "gleanstack/logging/manager.h"
#include "gleanstack/utils/url.h"

namespace gleanstack::collector {
namespace {

// Idle connections kept per client; more are opened while many requests run at once.
constexpr std::size_t kMaxIdle = 8;

// Drops the trailing slashes of the base and adds one only when the path lacks it: "base//" with
// "find" or "/find" gives "base/find".
std::string join_url(const std::string& base_url, const std::string& path) {
  std::string url = base_url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (path.empty()) return url;
  if (!path.starts_with('/')) url.push_back('/');
  return url + path;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // An empty search text matches at every position, so the loop would never end without this
  // return.
  if (from.empty() || from == to) return text;
  // The search resumes behind the inserted text, so a replacement that contains the searched text
  // is not expanded again: "a" to "aa" in "aba" gives "aabaa".
  for (std::size_t pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

// Only the header side is lowered, so name must be given in lower case.
bool has_header(const utils::HttpHeaders& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return ascii_lower(h.first) == name; });
}

utils::HttpHeaders header_list(const Json& headers) {
  utils::HttpHeaders list;
  if (headers.is_null()) return list;
  require_map(headers, "headers");
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    list.emplace_back(it.key(), text_form(it.value()));
  }
  return list;
}

bool announces_json(const Json& headers) {
  if (!headers.is_object()) return false;
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    // A substring test, so a value with parameters such as "application/json; charset=utf-8"
    // counts too. run_search chooses POST or GET by this answer.
    if (ascii_lower(it.key()) == "content-type" && it.value().is_string() &&
        ascii_lower(it.value().get<std::string>()).find("application/json") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Shared by the masked query and mask_secrets, which compare names exactly. A new credential
// parameter must be listed here, as it is spelled when sent, to be masked.
const std::vector<std::string_view>& secret_keys() {
  static const std::vector<std::string_view> keys = {
      "access_token", "api_key", "app_secret", "secret", "secret_key", "sign", "token"};
  return keys;
}

bool is_secret_key(std::string_view key) {
  const auto& keys = secret_keys();
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// The form-encoded query; with `masked`, credential values are written as the mask.
std::string query_text(const Json& params, bool masked) {
  std::string query;
  for (auto it = params.begin(); it != params.end(); ++it) {
    // A list repeats its key once per item and an empty list writes nothing: {"a": [1, 2], "b":
    // "x"} gives "a=1&a=2&b=x". A single value is wrapped so that one loop serves both.
    const Json values = it.value().is_array() ? it.value() : Json::array({it.value()});
    for (const Json& value : values) {
      if (!query.empty()) query.push_back('&');
      query += utils::quote_plus(it.key()) + "=";
      query += masked && is_secret_key(it.key()) && truthy(value)
                   ? std::string(kMask)
                   : utils::quote_plus(text_form(value));
    }
  }
  return query;
}

std::chrono::milliseconds timeout_of(const SearchSiteConfig& config) {
  if (!std::isfinite(config.timeout) || config.timeout <= 0) {
    throw ValueError("timeout must be a positive number of seconds");
  }
  // Seconds become whole milliseconds: 1.5 gives 1500. A tiny timeout such as 0.0004 rounds to 0
  // and is raised to 1, so a positive setting never turns into zero.
  return std::chrono::milliseconds(std::max<long long>(1, std::llround(config.timeout * 1000.0)));
}

}  // namespace

HttpStatusError::HttpStatusError(long status, const std::string& message)
    : utils::HttpError(message), status_(status) {}

// The mutex guards both fields. A session in use is not in the list; it belongs to the send call
// that took it.
struct SearchHttpClient::Pool {
  std::mutex mutex;
  std::vector<utils::HttpSession> idle;
  bool closed = false;
};

SearchHttpClient::SearchHttpClient(std::string base_url, std::chrono::milliseconds timeout)
    : base_url_(std::move(base_url)), timeout_(timeout), pool_(std::make_unique<Pool>()) {}

SearchHttpClient::~SearchHttpClient() = default;

Json SearchHttpClient::post(const std::string& path, const Json& data, const Json& headers) const {
  utils::HttpRequest request{.method = "POST", .url = join_url(base_url_, path)};
  request.headers = header_list(headers);
  if (!has_header(request.headers, "content-type")) {
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  }
  request.body = query_text(require_map(data, "data"), false);
  // Copied before request is moved from. The parameters travel in the body, so they do not show in
  // the address.
  const std::string shown = request.url;
  return send(std::move(request), shown);
}

Json SearchHttpClient::post_json(const std::string& path, const Json& body,
                                 const Json& headers) const {
  utils::HttpRequest request{.method = "POST", .url = join_url(base_url_, path)};
  request.headers = header_list(headers);
  if (!has_header(request.headers, "content-type")) {
    request.headers.emplace_back("Content-Type", "application/json");
  }
  request.body = json_compact(body);
  const std::string shown = request.url;
  return send(std::move(request), shown);
}

Json SearchHttpClient::get(const std::string& path, const Json& params, const Json& headers) const {
  const std::string url = join_url(base_url_, path);
  const std::string query = query_text(require_map(params, "params"), false);
  // A second rendering of the same parameters for error texts only: {"api_key": "k1", "q": "tea"}
  // is sent as "api_key=k1&q=tea" and shown as "api_key=******&q=tea".
  const std::string shown = query_text(params, true);
  utils::HttpRequest request{.method = "GET", .url = query.empty() ? url : url + "?" + query};
  request.headers = header_list(headers);
  return send(std::move(request), shown.empty() ? url : url + "?" + shown);
}

Json SearchHttpClient::send(utils::HttpRequest request, const std::string& shown_url) const {
  request.timeout = timeout_;
  // Connecting gets at most ten seconds and never more than the whole request: 30 s gives 10 s, 5
  // s gives 5 s.
  request.connect_timeout = std::min(timeout_, std::chrono::milliseconds(10000));
  // A redirect is not followed, so a 3xx answer reaches the status check below and raises
  // HttpStatusError.
  request.follow_redirects = false;
  request.max_body_bytes = kMaxSearchAnswerBytes;

  std::optional<utils::HttpSession> session;
  {
    std::lock_guard lock(pool_->mutex);
    if (pool_->closed) {
      throw RuntimeError("Cannot send a request, as the client has been closed.");
    }
    if (!pool_->idle.empty()) {
      session.emplace(std::move(pool_->idle.back()));
      pool_->idle.pop_back();
    }
  }
  if (!session) session.emplace();

  utils::HttpResponse response;
  try {
    // If this throws, the session is destroyed instead of returned, so a connection in an unknown
    // state is not reused.
    response = session->request(request);
  } catch (const utils::HttpError& e) {
    // The transfer error quotes the address; show it with credentials masked.
    throw utils::HttpError(replace_all(e.what(), request.url, shown_url));
  }
  {
    std::lock_guard lock(pool_->mutex);
    // Returned before the answer is judged, so an error status or a body that is not JSON still
    // keeps the connection. closed is tested again because close() may have run during the
    // transfer.
    if (!pool_->closed && pool_->idle.size() < kMaxIdle) pool_->idle.push_back(std::move(*session));
  }

  const std::string what = request.method + " " + shown_url;
  if (response.body_too_large) {
    throw utils::HttpError("answer to " + what + " is larger than " +
                           std::to_string(kMaxSearchAnswerBytes) + " bytes; reading stopped");
  }
  if (response.status < 200 || response.status >= 300) {
    throw HttpStatusError(response.status,
                          "HTTP " + std::to_string(response.status) + " answered to " + what);
  }
  try {
    return parse_json_lenient(response.body);
  } catch (const JsonDecodeError& e) {
    throw JsonDecodeError("answer to " + what + " is not JSON: " + e.what());
  }
}

// Requests in flight still finish; send then finds closed set and lets their sessions go. A second
// call changes nothing.
void SearchHttpClient::close() const {
  std::lock_guard lock(pool_->mutex);
  pool_->closed = true;
  pool_->idle.clear();
}

bool SearchHttpClient::closed() const {
  std::lock_guard lock(pool_->mutex);
  return pool_->closed;
}

// Members are built in declaration order, config first, so http_client reads the stored config and
// not the moved-from argument. A bad timeout raises here, before any search.
BaseSearchClient::BaseSearchClient(SearchSiteConfig site)
    : config(std::move(site)), http_client(config.base_url, timeout_of(config)) {}

BaseSearchClient::~BaseSearchClient() = default;

std::future<std::vector<SearchResult>> BaseSearchClient::search(std::string query,
                                                                std::optional<std::int64_t> page,
                                                                std::optional<std::int64_t> size,
                                                                Json kwargs) {
  require_map(kwargs, "kwargs");
  // The check above runs on the caller's thread, while later failures come through the future. The
  // lambda owns its arguments but holds this as a bare pointer.
  return launch([this, query = std::move(query), page = page.value_or(1), size = size.value_or(10),
                 kwargs = std::move(kwargs)] { return run_search(query, page, size, kwargs); });
}

void BaseSearchClient::close() { http_client.close(); }

std::future<std::vector<SearchResult>> BaseSearchClient::launch(
    std::function<std::vector<SearchResult>()> work) {
  // The future of std::async waits in its destructor, so dropping the result blocks the caller
  // until the search ends.
  return std::async(std::launch::async, std::move(work));
}

std::vector<SearchResult> BaseSearchClient::run_search(const std::string& query, std::int64_t page,
                                                       std::int64_t size, const Json& kwargs) {
  const std::string path = _get_search_path();
  const Json headers = _build_request_headers();
  Json params = _build_request_params(query, page, size, kwargs);
  require_map(params, "params");
  if (!config.default_params.is_null()) {
    require_map(config.default_params, "default_params");
    for (auto it = config.default_params.begin(); it != config.default_params.end(); ++it) {
      // The hook's parameters win over the defaults, even with a null value: {"num": 5} with
      // defaults {"num": 10, "hl": "en"} gives num 5 and hl "en".
      if (!params.contains(it.key())) params[it.key()] = it.value();
    }
  }
  Json answer;
  if (announces_json(headers)) {
    answer = http_client.post_json(path, params, headers);
  } else {
    // Comes after the merge, so an "api_key" from the hook or from default_params beats the
    // credential. The JSON branch does not add the key.
    if (config.credential && config.credential->api_key && !config.credential->api_key->empty() &&
        !params.contains("api_key")) {
      params["api_key"] = *config.credential->api_key;
    }
    answer = http_client.get(path, params, headers);
  }
  return _parse_response(answer);
}

Json lookup(const Json& value, std::string_view key, Json fallback) {
  if (!value.is_object()) {
    throw AttributeError("'" + type_name(value) + "' object has no attribute 'get'");
  }
  const auto it = value.find(std::string(key));
  return it == value.end() ? fallback : *it;
}

std::vector<Json> iterate(const Json& value) {
  std::vector<Json> items;
  if (value.is_array()) {
    items.assign(value.begin(), value.end());
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) items.emplace_back(it.key());
  } else if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    for (std::size_t pos = 0; pos < text.size();) {
      const std::size_t start = pos;
      next_code_point(text, pos);
      items.emplace_back(text.substr(start, pos - start));
    }
  } else {
    throw TypeError("'" + type_name(value) + "' object is not iterable");
  }
  return items;
}

void merge_entries(Json& target, const Json& entries) {
  if (entries.is_object()) {
    for (auto it = entries.begin(); it != entries.end(); ++it) target[it.key()] = it.value();
    return;
  }
  if (!entries.is_array()) {
    throw TypeError("cannot merge a '" + type_name(entries) + "' value into the parameters");
  }
  std::size_t index = 0;
  for (const Json& element : entries) {
    std::vector<Json> pair;
    try {
      // Anything walkable with two items serves as a pair: the text "ab" sets "a" to "b", and a
      // map of two keys sets the first key to the second.
      pair = iterate(element);
    } catch (const TypeError&) {
      throw TypeError("cannot convert dictionary update sequence element #" +
                      std::to_string(index) + " to a sequence");
    }
    if (pair.size() != 2) {
      throw ValueError("dictionary update sequence element #" + std::to_string(index) +
                       " has length " + std::to_string(pair.size()) + "; 2 is required");
    }
    if (!pair[0].is_string()) {
      throw TypeError("parameter names must be str, not " + type_name(pair[0]));
    }
    target[pair[0].get<std::string>()] = pair[1];
    ++index;
  }
}

std::vector<SearchResult> parse_web_hits(const Json& data,
                                         std::initializer_list<std::string_view> keys,
                                         std::string_view source, std::string_view engine) {
  require_map(data, "data");
  const auto& log = logging::get_logger();
  Json hits = Json::array();
  for (const auto key : keys) {
    const Json value = lookup(data, key);
    // An empty list is skipped like a missing key, so the next key gets its turn. With no truthy
    // value, hits stays empty and so does the result.
    if (truthy(value)) {
      hits = value;
      break;
    }
  }
  std::vector<SearchResult> results;
  std::int64_t place = 0;
  for (const Json& hit : iterate(hits)) {
    // Counted before the hit is read, so a skipped hit keeps its number: if the first of two
    // fails, the second has rank 2 unless it brings a position.
    ++place;
    try {
      const Json title = lookup(hit, "title", "");
      const Json link = lookup(hit, "link");
      const Json url = truthy(link) ? link : lookup(hit, "url", "");
      const Json snippet = lookup(hit, "snippet", "");
      const Json rank = lookup(hit, "position", place);
      results.push_back({.title = title,
                         .url = url,
                         .snippet = snippet,
                         .source = std::string(source),
                         .rank = rank,
                         .raw = hit});
    } catch (const std::exception& e) {
      log.warning("解析 " + std::string(engine) + " 搜索结果失败: item=" + text_form(hit) +
                  ", error=" + e.what());
    }
  }
  log.debug("解析 " + std::string(engine) + " 响应: 得到 " + std::to_string(results.size()) +
            " 条结果");
  return results;
}

Json mask_secrets(const Json& params) {
  // Works on a copy, so the caller's parameters keep their real values for sending. A value that
  // is not a map comes back unchanged.
  Json shown = params;
  if (!shown.is_object()) return shown;
  for (auto it = shown.begin(); it != shown.end(); ++it) {
    if (is_secret_key(it.key()) && truthy(it.value())) it.value() = std::string(kMask);
  }
  return shown;
}

}  // namespace gleanstack::collector
