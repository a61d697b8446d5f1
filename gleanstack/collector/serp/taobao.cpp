/*
 * Runs product searches against the Taobao gateway and maps the products to search results. Search
 * terms and system parameters share one flat map, which run_search completes with the site's
 * defaults, signs and posts. The order matters, because the signature must cover the merged
 * defaults. Parsing has two layers: an inner one that maps products and reports gateway errors,
 * and an outer one that turns type and lookup failures into a logged empty list. Failures while
 * building or posting a request reach the caller through the future.
 */
#include "gleanstack/collector/serp/taobao.h"

#include <utility>

#include "gleanstack/collector/serp/affiliate_signature.h"
#include "gleanstack/core/errors.h"
#include "gleanstack/core/text.h"
#include "gleanstack/core/values.h"
#include "gleanstack/logging/manager.h"

namespace gleanstack::collector {
namespace {

constexpr std::size_t kAnswerCut = 800;

const ApiCredential& credential_of(const SearchSiteConfig& config) {
  if (!config.credential) throw AttributeError("'NoneType' object has no attribute 'api_key'");
  return *config.credential;
}

Json optional_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Called from the constructor's initialisers, so a client without an adzone_id cannot be created.
// An entry that is present but empty is refused like a missing one.
Json required_adzone(const SearchSiteConfig& config) {
  Json adzone = lookup(config.default_params, "adzone_id");
  if (!truthy(adzone)) throw ValueError("adzone_id is required for TBSearchClient");
  return adzone;
}

}  // namespace

// The initialisers read the base's config because site has been moved from by then.
TBSearchClient::TBSearchClient(SearchSiteConfig site)
    : BaseSearchClient(std::move(site)),
      app_key(credential_of(config).api_key),
      app_secret(credential_of(config).secret_key),
      adzone_id(required_adzone(config)) {}

std::string TBSearchClient::_get_search_path() const { return "/router/rest"; }

Json TBSearchClient::_build_request_headers() const {
  return {{"User-Agent",
           "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
           "Chrome/120.0.0.0 Safari/537.36"},
          {"Content-Type", "application/x-www-form-urlencoded"}};
}

std::string TBSearchClient::_sign(const Json& params, const Json& app_secret) {
  return affiliate_signature(params, app_secret);
}

// The site's default_params are not part of this map; run_search adds them, so a direct caller
// gets the parameters without defaults and without a signature.
Json TBSearchClient::_build_request_params(const std::string& query, std::int64_t page,
                                           std::int64_t size, const Json& kwargs) const {
  require_map(kwargs, "kwargs");
  Json params = Json::object();
  params["method"] = METHOD;
  params["app_key"] = optional_text(app_key);
  params["sign_method"] = "md5";
  params["timestamp"] = gateway_timestamp();
  params["v"] = VERSION;
  params["format"] = "json";
  params["q"] = query;
  params["page_no"] = page;
  params["page_size"] = size;
  params["adzone_id"] = adzone_id;
  // Each pair holds the kwargs name and the name sent: price_from = 50 goes out as start_price =
  // 50. Presence decides, so an explicit null is passed on and not dropped.
  for (const auto& [name, key] : {std::pair{"price_from", "start_price"},
                                  {"price_to", "end_price"},
                                  {"has_coupon", "has_coupon"},
                                  {"is_tmall", "is_tmall"},
                                  {"sort", "sort"}}) {
    if (kwargs.contains(name)) params[key] = kwargs[name];
  }
  return params;
}

std::future<std::vector<SearchResult>> TBSearchClient::search(std::string query,
                                                              std::optional<std::int64_t> page,
                                                              std::optional<std::int64_t> size,
                                                              Json kwargs) {
  // Checked before the launch, so a wrong argument raises from this call and not through the
  // future.
  require_map(kwargs, "kwargs");
  // The task captures this, so the client must stay alive until it has finished. Omitted paging
  // becomes page 1 with 20 products.
  return launch([this, query = std::move(query), page = page.value_or(1), size = size.value_or(20),
                 kwargs = std::move(kwargs)] { return run_search(query, page, size, kwargs); });
}

std::vector<SearchResult> TBSearchClient::run_search(const std::string& query, std::int64_t page,
                                                     std::int64_t size, const Json& kwargs) {
  const auto& log = logging::get_logger();
  try {
    Json params = _build_request_params(query, page, size, kwargs);
    if (!config.default_params.is_object()) {
      throw AttributeError("'" + type_name(config.default_params) +
                           "' object has no attribute 'items'");
    }
    // Defaults are written over the values built above: page_size 50 in default_params wins over a
    // size of 20 given with the call. The JD client does the reverse and only fills gaps.
    for (auto it = config.default_params.begin(); it != config.default_params.end(); ++it) {
      params[it.key()] = it.value();
    }
    // Must follow the merge, since the digest covers every entry in the map. Only "sign" itself
    // may be added after this point.
    const std::string sign = _sign(params, optional_text(app_secret));
    params["sign"] = sign;
    const Json headers = _build_request_headers();
    const Json answer = http_client.post(_get_search_path(), params, headers);
    log.debug("TB 原始响应: " + cut_chars(json_text(answer, false), kAnswerCut));
    std::vector<SearchResult> results = _parse_response(answer);
    log.info("TB 搜索完成: query=" + query + ", 返回 " + std::to_string(results.size()) +
             " 条结果");
    return results;
  } catch (const std::exception& e) {
    log.error("TB 搜索出错: query=" + query + ", error=" + e.what(), true);
    // Rethrows the same exception with its type kept, so the caller can still tell the causes
    // apart.
    throw;
  }
}

std::vector<SearchResult> TBSearchClient::_parse_response(const Json& data) const {
  require_map(data, "data");
  // The hits are collected inside map_products, so a failure on one product discards those mapped
  // before it and the answer is an empty list. Exceptions of other types pass through to
  // run_search.
  try {
    return map_products(data);
  } catch (const TypeError& e) {
    logging::get_logger().error(std::string("TB 解析出错: ") + e.what());
  } catch (const LookupError& e) {
    logging::get_logger().error(std::string("TB 解析出错: ") + e.what());
  }
  return {};
}

std::vector<SearchResult> TBSearchClient::map_products(const Json& data) const {
  const auto& log = logging::get_logger();
  const Json root_value = lookup(data, "tbk_dg_material_optional_response");
  // A null or empty envelope becomes an empty map, so an answer without one continues to the
  // branch for missing items, where errors are reported.
  const Json root = truthy(root_value) ? root_value : Json::object();
  const Json result_list = lookup(root, "result_list", Json::object());
  const Json items = lookup(result_list, "map_data", Json::array());

  if (!truthy(items)) {
    log.debug("TB API 原始响应: " + cut_chars(json_text(data, false), kAnswerCut));
    // Errors are looked for only when there are no items. Both outcomes return an empty list; they
    // differ in the log, as an error with its code or as a warning with the total.
    if (data.contains("error_response")) {
      const Json& envelope = data["error_response"];
      const Json code = lookup(envelope, "code");
      const Json msg = lookup(envelope, "msg");
      log.error("TB API 错误 (code=" + text_form(code) +
                "): " + (truthy(msg) ? text_form(msg) : "Unknown error"));
      return {};
    }
    log.warning("TB API: 没有结果，total_results=" + text_form(lookup(root, "total_results", 0)));
    return {};
  }

  std::vector<SearchResult> results;
  std::int64_t rank = 0;
  for (const Json& product : iterate(items)) {
    // Raised before the product is mapped, so the first one gets rank 1.
    ++rank;
    const Json click_url = lookup(product, "click_url");
    // click_url is preferred; item_url stands in when it is missing or empty.
    const Json link = truthy(click_url) ? click_url : lookup(product, "item_url", "");
    Json extra = Json::object();
    // Values that the product lacks are stored as null, so these keys exist for every result.
    // is_tmall below defaults to false instead.
    for (const char* key : {"item_id", "category", "price", "volume", "shop_title", "coupon",
                            "coupon_rate", "seller_id"}) {
      extra[key] = lookup(product, key);
    }
    extra["is_tmall"] = lookup(product, "is_tmall", false);
    extra["commission"] = lookup(product, "commission");
    extra["commission_type"] = lookup(product, "commission_type");
    results.push_back({.title = lookup(product, "title", ""),
                       .url = link,
                       .snippet = lookup(product, "white_image", ""),
                       .image = lookup(product, "pict_url", ""),
                       .source = "taobao",
                       .rank = rank,
                       .extra = std::move(extra),
                       .raw = product});
  }
  log.debug("解析 TB 响应: 得到 " + std::to_string(results.size()) + " 条结果");
  return results;
}

}  // namespace gleanstack::collector
