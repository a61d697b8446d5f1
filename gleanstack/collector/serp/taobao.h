// 淘宝客搜索客户端: material search ("taobao.tbk.dg.material.optional") of the Taobao
// affiliate (TOP) open API, one signed form POST to "/router/rest" per search.
//
//   SearchSiteConfig config{
//       .base_url = "https://eco.taobao.com",
//       .credential = ApiCredential{.api_key = "<app key>", .secret_key = "<app secret>"},
//       .default_params = {{"adzone_id", 123456789}},  // 推广位 ID
//   };
//   TBSearchClient client(config);
//   auto results = client.search("iPhone", std::nullopt, 20).get();
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "gleanstack/collector/base.h"

namespace gleanstack::collector {

class TBSearchClient : public BaseSearchClient {
 public:
  static constexpr std::string_view METHOD = "taobao.tbk.dg.material.optional";
  static constexpr std::string_view VERSION = "2.0";

  // Reads app_key, app_secret and default_params "adzone_id"; an empty adzone_id raises
  // ValueError "adzone_id is required for TBSearchClient".
  explicit TBSearchClient(SearchSiteConfig config);

  // "/router/rest".
  std::string _get_search_path() const override;
  Json _build_request_headers() const override;
  // 淘宝 TOP 签名算法 (see affiliate_signature).
  static std::string _sign(const Json& params, const Json& app_secret);
  // System parameters, q, page_no, page_size, adzone_id, then the filters of `kwargs` that
  // are present (price_from, price_to, has_coupon, is_tmall, sort), values unchanged.
  Json _build_request_params(const std::string& query, std::int64_t page, std::int64_t size,
                             const Json& kwargs) const override;
  // Page 1 and size 20 unless given. default_params are merged over the parameters, the
  // map is signed and posted, the answer mapped; a failure is logged and raised.
  std::future<std::vector<SearchResult>> search(std::string query,
                                                std::optional<std::int64_t> page = std::nullopt,
                                                std::optional<std::int64_t> size = std::nullopt,
                                                Json kwargs = Json::object()) override;
  std::vector<SearchResult> _parse_response(const Json& data) const override;

  const std::optional<std::string> app_key;
  const std::optional<std::string> app_secret;
  const Json adzone_id;

 private:
  std::vector<SearchResult> run_search(const std::string& query, std::int64_t page,
                                       std::int64_t size, const Json& kwargs);
  std::vector<SearchResult> map_products(const Json& data) const;
};

}  // namespace gleanstack::collector
