/*
 * Builds the provider request for a Bing search from the query, the page and the site's extra
 * settings, and names the answer keys under which the shared parser looks for hits.
 */
#include "gleanstack/collector/serp/bing.h"

#include "gleanstack/core/errors.h"
#include "gleanstack/core/values.h"
#include "gleanstack/logging/manager.h"

namespace gleanstack::collector {

std::string BingSearchClient::_get_search_path() const {
  return require_text(lookup(config.extra, "search_path", "/search"), "search_path");
}

Json BingSearchClient::_build_request_params(const std::string& query, std::int64_t page,
                                             std::int64_t size, const Json&) const {
  // Page 2 with size 10 gives offset (2 - 1) * 10 = 10.
  Json params = {{"q", query}, {"offset", (page - 1) * size}, {"count", size}};
  const Json extra_params = lookup(config.extra, "extra_params");
  // Presence of the key decides, so a stored null still reaches merge_entries and only a missing
  // key skips the merge.
  if (config.extra.contains("extra_params")) merge_entries(params, extra_params);
  logging::get_logger().debug("Bing 请求参数: " + text_form(mask_secrets(params)));
  return params;
}

// Nothing of the credential is read here; the check only makes a site without one fail.
Json BingSearchClient::_build_request_headers() const {
  // The provider key travels with the base's request, never in these headers.
  if (!config.credential) throw AttributeError("'NoneType' object has no attribute 'api_key'");
  return {{"User-Agent",
           "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
           "Chrome/91.0.4472.124 Safari/537.36"}};
}

std::vector<SearchResult> BingSearchClient::_parse_response(const Json& data) const {
  return parse_web_hits(data, {"web_results", "searchResults", "results"}, "bing", "Bing");
}

}  // namespace gleanstack::collector
