/*
 * Translates between the common search interface and a self-hosted search service. On the way out
 * it combines paging, configured parameters and the filters of the call, and turns the credential
 * into headers. On the way back it checks the service's own status code before it maps the hits. A
 * bad hit is skipped and logged, while a refused answer gives an empty list.
 */
#include "gleanstack/collector/serp/inhouse_query.h"

#include "gleanstack/core/errors.h"
#include "gleanstack/core/values.h"
#include "gleanstack/logging/manager.h"

namespace gleanstack::collector {
namespace {

// An empty text counts as unset, so no header goes out with an empty value.
bool is_set(const std::optional<std::string>& value) { return value && !value->empty(); }

}  // namespace

std::string InhouseQueryClient::_get_search_path() const {
  return require_text(lookup(config.extra, "search_path", "/api/search"), "search_path");
}

Json InhouseQueryClient::_build_request_params(const std::string& query, std::int64_t page,
                                               std::int64_t size, const Json& kwargs) const {
  require_map(kwargs, "kwargs");
  Json params = {{"query", query}, {"offset", (page - 1) * size}, {"limit", size}};
  const Json extra_params = lookup(config.extra, "extra_params");
  if (config.extra.contains("extra_params")) merge_entries(params, extra_params);
  // Applied after extra_params, so a filter given with the call replaces a configured one.
  // Presence decides: an explicit null is passed on as well.
  for (const char* name : {"filter", "sort"}) {
    if (kwargs.contains(name)) params[name] = kwargs[name];
  }
  logging::get_logger().debug("内部搜索请求参数: " + text_form(mask_secrets(params)));
  return params;
}

Json InhouseQueryClient::_build_request_headers() const {
  if (!config.credential) throw AttributeError("'NoneType' object has no attribute 'token'");
  const ApiCredential& credential = *config.credential;
  Json headers = {{"Content-Type", "application/json"}};
  // The two headers are independent; when neither value is set, only Content-Type is sent.
  if (is_set(credential.token)) headers["Authorization"] = "Bearer " + *credential.token;
  if (is_set(credential.api_key)) headers["X-API-Key"] = *credential.api_key;
  return headers;
}

std::vector<SearchResult> InhouseQueryClient::_parse_response(const Json& data) const {
  require_map(data, "data");
  const auto& log = logging::get_logger();
  std::vector<SearchResult> results;
  try {
    // A missing code reads as null, which is neither number nor boolean and so counts as an error
    // answer.
    const Json code = lookup(data, "code");
    // The number 0 (0.0 and false equal it too); a text "0" does not.
    const bool success =
        (code.is_number() && code.get<double>() == 0) || (code.is_boolean() && !code.get<bool>());
    if (!success) {
      log.warning("内部搜索服务返回错误: code=" + text_form(code) +
                  ", message=" + text_form(lookup(data, "message")));
      return results;
    }
    // The empty defaults let a successful answer without data or items end as zero hits instead of
    // a failure.
    const Json node = lookup(data, "data", Json::object());
    const Json items = lookup(node, "items", Json::array());
    std::int64_t rank = 0;
    for (const Json& item : iterate(items)) {
      // Counted before mapping, so a failed hit still uses up its rank: when the second of three
      // fails, the others keep ranks 1 and 3.
      ++rank;
      try {
        results.push_back({.title = lookup(item, "title", ""),
                           .url = lookup(item, "url", ""),
                           .snippet = lookup(item, "snippet", ""),
                           .source = "internal",
                           .rank = rank,
                           .raw = item});
      } catch (const std::exception& e) {
        log.warning("解析内部搜索结果失败: item=" + text_form(item) + ", error=" + e.what());
      }
    }
    log.debug("解析内部搜索响应: 得到 " + std::to_string(results.size()) + " 条结果");
  } catch (const std::exception& e) {
    log.error(std::string("解析内部搜索响应异常: error=") + e.what(), true);
  }
  return results;
}

}  // namespace gleanstack::collector
