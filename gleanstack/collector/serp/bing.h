// Web search on the Bing engine through a SERP API provider (paged by "offset" and "count").
#pragma once

#include "gleanstack/collector/base.h"

namespace gleanstack::collector {

class BingSearchClient : public BaseSearchClient {
 public:
  using BaseSearchClient::BaseSearchClient;

  // extra "search_path", default "/search".
  std::string _get_search_path() const override;
  // "q", "offset" ((page - 1) * size), "count" (size), then the entries of extra
  // "extra_params" (a map or a list of pairs; equal keys replace in place).
  Json _build_request_params(const std::string& query, std::int64_t page, std::int64_t size,
                             const Json& kwargs) const override;
  // One User-Agent entry (the site must carry a credential).
  Json _build_request_headers() const override;
  // Hits from "web_results", else "searchResults", else "results".
  std::vector<SearchResult> _parse_response(const Json& data) const override;
};

}  // namespace gleanstack::collector
