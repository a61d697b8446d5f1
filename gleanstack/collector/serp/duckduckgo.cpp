/*
 * Builds the provider request for a DuckDuckGo search, with paging only where the site asks for
 * it, and lets the shared parser read the hits.
 */
#include "gleanstack/collector/serp/duckduckgo.h"

#include "gleanstack/core/values.h"
#include "gleanstack/logging/manager.h"

namespace gleanstack::collector {

std::string DuckDuckGoSearchClient::_get_search_path() const {
  return require_text(lookup(config.extra, "search_path", "/search"), "search_path");
}

Json DuckDuckGoSearchClient::_build_request_params(const std::string& query, std::int64_t page,
                                                   std::int64_t size, const Json&) const {
  Json params = {{"q", query}};
  const Json extra_params = lookup(config.extra, "extra_params");
  // Without this key the page and size arguments have no effect on the request. With it, page 3
  // and size 10 give start 20 and count 10.
  if (config.extra.contains("support_pagination")) {
    params["start"] = (page - 1) * size;
    params["count"] = size;
  }
  // Merged after paging, so a configured "count" replaces the one derived from the size.
  if (config.extra.contains("extra_params")) merge_entries(params, extra_params);
  logging::get_logger().debug("DuckDuckGo 请求参数: " + text_form(mask_secrets(params)));
  return params;
}

Json DuckDuckGoSearchClient::_build_request_headers() const {
  return {{"User-Agent",
           "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
           "Chrome/91.0.4472.124 Safari/537.36"}};
}

std::vector<SearchResult> DuckDuckGoSearchClient::_parse_response(const Json& data) const {
  return parse_web_hits(data, {"organic_results", "search_results", "results"}, "duckduckgo",
                        "DuckDuckGo");
}

}  // namespace gleanstack::collector
