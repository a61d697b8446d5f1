// The search-client base: the result record, the HTTP client every search client sends
// through, the base client with its request and answer hooks, and helpers for reading
// decoded answers the way every client reads them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gleanstack/collector/config.h"
#include "gleanstack/core/json.h"
#include "gleanstack/utils/http.h"

namespace gleanstack::collector {

// One hit. Values are stored as the client gives them (a null title stays null).
struct SearchResult {
  Json title = "";
  Json url = "";
  Json snippet = "";
  Json image = "";
  Json source = "";
  Json rank = nullptr;
  Json extra = Json::object();
  Json raw = Json::object();
};

// A service answered with a status outside 2xx.
class HttpStatusError : public utils::HttpError {
 public:
  HttpStatusError(long status, const std::string& message);
  long status() const { return status_; }

 private:
  long status_;
};

// Largest answer body a search client reads; a longer one raises utils::HttpError.
inline constexpr std::size_t kMaxSearchAnswerBytes = std::size_t{16} << 20;

// Requests to one service address. Connections are kept alive and reused; several threads
// may send at once (each takes its own connection). Only http and https are spoken.
// Every answer must be a 2xx status with a JSON body, which is answered decoded; anything
// else raises (HttpStatusError, JsonDecodeError, utils::HttpError for transfer failures and
// time-outs). Error texts never show the values of credential parameters.
class SearchHttpClient {
 public:
  SearchHttpClient(std::string base_url, std::chrono::milliseconds timeout);
  ~SearchHttpClient();
  SearchHttpClient(const SearchHttpClient&) = delete;
  SearchHttpClient& operator=(const SearchHttpClient&) = delete;

  // POSTs `data` as a form body (values in their text form) to base_url + path.
  Json post(const std::string& path, const Json& data, const Json& headers = Json::object()) const;
  // POSTs `body` as compact JSON.
  Json post_json(const std::string& path, const Json& body,
                 const Json& headers = Json::object()) const;
  // GETs base_url + path with `params` form-encoded as the query.
  Json get(const std::string& path, const Json& params, const Json& headers = Json::object()) const;

  // Drops the kept connections; later requests raise RuntimeError.
  void close() const;
  bool closed() const;

  const std::string& base_url() const { return base_url_; }

 private:
  struct Pool;
  Json send(utils::HttpRequest request, const std::string& shown_url) const;

  std::string base_url_;
  std::chrono::milliseconds timeout_;
  std::unique_ptr<Pool> pool_;
};

// The base of every search client. `search` runs on its own thread and answers through the
// returned future (get() yields the results or raises the failure); the client must outlive
// its pending searches. Concurrent searches share only `http_client` and `config`.
class BaseSearchClient {
 public:
  explicit BaseSearchClient(SearchSiteConfig config);
  virtual ~BaseSearchClient();
  BaseSearchClient(const BaseSearchClient&) = delete;
  BaseSearchClient& operator=(const BaseSearchClient&) = delete;

  // One search: page counted from 1 (default 1), size hits per page (default 10); `kwargs`
  // holds the client's further named arguments (a map, else TypeError at the call).
  // The base asks the hooks for path, headers and parameters (in that order), adds the
  // entries of `default_params` that the parameters lack, and sends: a POST with a JSON body
  // when the headers announce JSON, else a GET with the parameters as query, carrying the
  // credential's api_key as "api_key" when set. The decoded answer goes to _parse_response.
  virtual std::future<std::vector<SearchResult>> search(
      std::string query, std::optional<std::int64_t> page = std::nullopt,
      std::optional<std::int64_t> size = std::nullopt, Json kwargs = Json::object());

  // Releases the HTTP client's connections.
  void close();

  virtual std::string _get_search_path() const = 0;
  virtual Json _build_request_headers() const = 0;
  virtual Json _build_request_params(const std::string& query, std::int64_t page, std::int64_t size,
                                     const Json& kwargs) const = 0;
  // `data` must be a map (TypeError naming "data" otherwise).
  virtual std::vector<SearchResult> _parse_response(const Json& data) const = 0;

  const SearchSiteConfig config;
  SearchHttpClient http_client;

 protected:
  // Runs `work` on its own thread; the checks of the caller have already run.
  static std::future<std::vector<SearchResult>> launch(
      std::function<std::vector<SearchResult>()> work);

 private:
  std::vector<SearchResult> run_search(const std::string& query, std::int64_t page,
                                       std::int64_t size, const Json& kwargs);
};

// value.get(key, fallback): the stored value when `value` is a map holding `key` (a stored
// null included), else `fallback`; a value that is not a map raises AttributeError.
Json lookup(const Json& value, std::string_view key, Json fallback = nullptr);

// What walking a value yields: the items of a list, the keys of a map, the characters of a
// text. Other kinds raise TypeError ("'int' object is not iterable").
std::vector<Json> iterate(const Json& value);

// Merges a map, or a list of [key, value] pairs, into the map `target`: an equal key takes
// the new value in its place, a new key is appended. A list element that is not a pair
// raises ValueError; any other kind of `entries` raises TypeError.
void merge_entries(Json& target, const Json& entries);

// Maps a web-search answer: the hits are the first truthy value among `keys` of `data` (a
// map, TypeError naming "data" otherwise), walked in order and numbered from 1. Each hit map
// gives title ("title", default ""), url ("link" when truthy, else "url", default ""),
// snippet ("snippet", default ""), rank ("position" when present, else its number) and raw.
// A hit that cannot be mapped is skipped with the warning "解析 <engine> 搜索结果失败: ...";
// hits that cannot be walked raise. Ends with the debug line "解析 <engine> 响应: 得到 ...".
std::vector<SearchResult> parse_web_hits(const Json& data,
                                         std::initializer_list<std::string_view> keys,
                                         std::string_view source, std::string_view engine);

// A copy of a parameter map with the values of credential entries ("access_token",
// "api_key", "app_secret", "secret", "secret_key", "sign", "token") masked, for log lines.
Json mask_secrets(const Json& params);

// The mask written in place of a credential value.
inline constexpr std::string_view kMask = "******";

}  // namespace gleanstack::collector
