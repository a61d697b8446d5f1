// Client of a self-hosted search service (an in-house search engine behind an HTTP API)
// that answers {"code": 0, "message": "success", "data": {"total": n, "items": [...]}}.
#pragma once

#include "gleanstack/collector/base.h"

namespace gleanstack::collector {

// The base's search sends the parameters as a JSON body to extra "search_path" (default
// "/api/search") with the credential's token as a bearer token and its api_key as X-API-Key.
class InhouseQueryClient : public BaseSearchClient {
 public:
  using BaseSearchClient::BaseSearchClient;

  std::string _get_search_path() const override;
  // "query", "offset" ((page - 1) * size), "limit" (size), the entries of extra
  // "extra_params", then kwargs "filter" and "sort" when given.
  Json _build_request_params(const std::string& query, std::int64_t page, std::int64_t size,
                             const Json& kwargs) const override;
  Json _build_request_headers() const override;
  // Never raises for a map: failures are logged and the results so far answered.
  std::vector<SearchResult> _parse_response(const Json& data) const override;
};

}  // namespace gleanstack::collector
