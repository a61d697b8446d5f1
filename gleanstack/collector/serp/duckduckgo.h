// Web search on the DuckDuckGo engine through a SERP API provider. Paging parameters are sent
// only for a site whose extra settings hold "support_pagination".
#pragma once

#include "gleanstack/collector/base.h"

namespace gleanstack::collector {

class DuckDuckGoSearchClient : public BaseSearchClient {
 public:
  using BaseSearchClient::BaseSearchClient;

  // extra "search_path", default "/search".
  std::string _get_search_path() const override;
  // "q"; "start" ((page - 1) * size) and "count" (size) when extra has the key
  // "support_pagination" (whatever its value); then the entries of extra "extra_params".
  Json _build_request_params(const std::string& query, std::int64_t page, std::int64_t size,
                             const Json& kwargs) const override;
  // One User-Agent entry; no credential is read.
  Json _build_request_headers() const override;
  // Hits from "organic_results", else "search_results", else "results".
  std::vector<SearchResult> _parse_response(const Json& data) const override;
};

}  // namespace gleanstack::collector
