/*
 * Builds the provider request for a Google search from the query, the page and the site's extra
 * settings, and leaves reading the hits to the shared web-hit parser.
 */
#include "gleanstack/collector/google.h"

#include "gleanstack/core/values.h"
#include "gleanstack/logging/manager.h"

namespace gleanstack::collector {

std::string GoogleSearchClient::_get_search_path() const {
  const Json path = lookup(config.extra, "search_path", "/search");
  return require_text(path, "search_path");
}

Json GoogleSearchClient::_build_request_headers() const {
  return {{"User-Agent",
           "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
           "Chrome/91.0.4472.124 Safari/537.36"}};
}

Json GoogleSearchClient::_build_request_params(const std::string& query, std::int64_t page,
                                               std::int64_t size, const Json&) const {
  // "start" counts hits from zero: page 3 with size 10 gives (3 - 1) * 10 = 20, page 1 gives 0.
  Json params = {{"q", query}, {"start", (page - 1) * size}, {"num", size}};
  // Merged after the built-in entries, so a configured "num" replaces the size passed in.
  if (config.extra.contains("extra_params")) merge_entries(params, config.extra["extra_params"]);
  logging::get_logger().debug("Google 请求参数: " + text_form(mask_secrets(params)));
  return params;
}

std::vector<SearchResult> GoogleSearchClient::_parse_response(const Json& data) const {
  return parse_web_hits(data, {"organic_results"}, "google", "Google");
}

}  // namespace gleanstack::collector
