// Web search on the Google engine through a SERP API provider.
#pragma once

#include "gleanstack/collector/base.h"

namespace gleanstack::collector {

// Sends "q", "start" ((page - 1) * size) and "num" (size) to the provider's "/search" (or
// extra "search_path"), plus the entries of extra "extra_params"; maps "organic_results".
class GoogleSearchClient : public BaseSearchClient {
 public:
  using BaseSearchClient::BaseSearchClient;

  std::string _get_search_path() const override;
  Json _build_request_headers() const override;
  Json _build_request_params(const std::string& query, std::int64_t page, std::int64_t size,
                             const Json& kwargs) const override;
  std::vector<SearchResult> _parse_response(const Json& data) const override;
};

}  // namespace gleanstack::collector
