// 京东联盟搜索客户端（jd.union.open.goods.query）: goods search through the JD union open
// API gateway ("/routerjson" on the API host). The business parameters travel as JSON text
// in "param_json" under the one key "goodsReqDTO"; the answer lies under
// "jd_union_open_goods_query_responce" in "queryResult".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "gleanstack/collector/base.h"

namespace gleanstack::collector {

class JDSearchClient : public BaseSearchClient {
 public:
  static constexpr std::string_view METHOD = "jd.union.open.goods.query";
  static constexpr std::string_view VERSION = "1.0";
  // Host of the item pages that _build_product_url addresses.
  static constexpr std::string_view ITEM_HOST = "item.jd.com";

  // Reads app_key and app_secret from the credential (AttributeError when the site has
  // none) and access_token from default_params (AttributeError when that is not a map).
  explicit JDSearchClient(SearchSiteConfig config);

  // 京东统一网关 path: "/routerjson".
  std::string _get_search_path() const override;
  // 构造请求头: User-Agent and the form Content-Type.
  Json _build_request_headers() const override;
  // 京东签名算法 (see affiliate_signature).
  static std::string _sign(const Json& params, const Json& app_secret);
  // 构造 goodsReqDTO 业务参数（只负责 goodsReqDTO 这一层）: keyword, pageIndex, pageSize and
  // the filters price_from, price_to, has_coupon, is_self of `kwargs`.
  Json _build_biz_params(const std::string& query, std::int64_t page, std::int64_t size,
                         const Json& kwargs) const;
  // 构造京东 routerjson 的参数（系统参数 + param_json）.
  Json _build_request_params(const std::string& query, std::int64_t page, std::int64_t size,
                             const Json& kwargs) const override;
  // Page 1 and size 20 unless given; signs, posts, maps; a failure is logged and raised.
  std::future<std::vector<SearchResult>> search(std::string query,
                                                std::optional<std::int64_t> page = std::nullopt,
                                                std::optional<std::int64_t> size = std::nullopt,
                                                Json kwargs = Json::object()) override;
  std::vector<SearchResult> _parse_response(const Json& data) const override;
  // "https://item.jd.com/<sku>.html"; "" for none or ""; TypeError for other kinds.
  static std::string _build_product_url(const Json& sku_id);

  const std::optional<std::string> app_key;
  const std::optional<std::string> app_secret;
  const Json access_token;  // null when default_params has no "access_token"

 private:
  std::vector<SearchResult> run_search(const std::string& query, std::int64_t page,
                                       std::int64_t size, const Json& kwargs);
  SearchResult map_item(const Json& item, std::int64_t rank) const;
};

}  // namespace gleanstack::collector
