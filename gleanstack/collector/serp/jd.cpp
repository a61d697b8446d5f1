/*
 * Runs goods searches against the JD gateway and maps the products to search results. A search
 * builds the business parameters, packs them as text among the system parameters, signs the whole
 * map and posts it. The answer is then unwrapped layer by layer, since the result may be nested
 * JSON text and the goods may come in several shapes. Errors reported by the gateway are logged
 * and give an empty list, whereas exceptions are logged and passed to the caller through the
 * future. The parameters must not change between signing and posting, apart from adding the
 * signature itself.
 */
#include "gleanstack/collector/serp/jd.h"

#include <utility>

#include "gleanstack/collector/serp/affiliate_signature.h"
#include "gleanstack/core/errors.h"
#include "gleanstack/core/text.h"
#include "gleanstack/core/values.h"
#include "gleanstack/logging/manager.h"

namespace gleanstack::collector {
namespace {

constexpr std::size_t kAnswerCut = 800;
constexpr std::size_t kGoodsCut = 400;

// The reference points into config, so it must not be used after config is gone.
const ApiCredential& credential_of(const SearchSiteConfig& config) {
  if (!config.credential) throw AttributeError("'NoneType' object has no attribute 'api_key'");
  return *config.credential;
}

// Keeps an unset value apart from an empty text: null enters the signed text as None, an empty
// text as nothing.
Json optional_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// value.get(key) or fallback: a stored value that is not truthy is replaced too.
Json get_or(const Json& value, std::string_view key, Json fallback) {
  Json found = lookup(value, key);
  return truthy(found) ? found : fallback;
}

std::string answer_text(const Json& value, std::size_t cut) {
  return cut_chars(json_text(value, false), cut);
}

// Reads the image address from either shape of imageList. A map is read through urlInfo, with
// whiteImage as the fallback; an array is read from its first element only. When nothing matches,
// the result is an empty text.
Json image_of(const Json& item) {
  const Json image_info = get_or(item, "imageInfo", Json::object());
  const Json image_list = get_or(image_info, "imageList", Json::object());
  Json image = "";
  if (image_list.is_object()) {
    const Json url_info = get_or(image_list, "urlInfo", Json::object());
    image = lookup(url_info, "url", "");
    if (!truthy(image)) image = lookup(image_info, "whiteImage", "");
  } else if (image_list.is_array() && !image_list.empty()) {
    const Json first = truthy(image_list[0]) ? image_list[0] : Json::object();
    if (first.is_object()) {
      // An element without urlInfo is itself taken as the holder of "url", so {"url": "u"} and
      // {"urlInfo": {"url": "u"}} give the same image.
      const Json url_info = get_or(first, "urlInfo", first);
      image = lookup(url_info, "url", "");
    }
  }
  return image;
}

}  // namespace

// The members read the base's config, not site, because site has already been moved from when they
// are initialised.
JDSearchClient::JDSearchClient(SearchSiteConfig site)
    : BaseSearchClient(std::move(site)),
      app_key(credential_of(config).api_key),
      app_secret(credential_of(config).secret_key),
      access_token(lookup(config.default_params, "access_token")) {
  logging::get_logger().info("初始化 JDSearchClient: base_url=" + config.base_url);
}

std::string JDSearchClient::_get_search_path() const { return "/routerjson"; }

Json JDSearchClient::_build_request_headers() const {
  return {{"User-Agent",
           "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
           "Chrome/120.0.0.0 Safari/537.36"},
          {"Content-Type", "application/x-www-form-urlencoded"}};
}

std::string JDSearchClient::_sign(const Json& params, const Json& app_secret) {
  return affiliate_signature(params, app_secret);
}

Json JDSearchClient::_build_biz_params(const std::string& query, std::int64_t page,
                                       std::int64_t size, const Json& kwargs) const {
  require_map(kwargs, "kwargs");
  Json goods = {{"keyword", query}, {"pageIndex", page}, {"pageSize", size}};
  // Price limits are passed on unchanged; a missing or null limit adds no key.
  for (const auto& [name, key] : {std::pair{"price_from", "priceFrom"}, {"price_to", "priceTo"}}) {
    const Json value = lookup(kwargs, name);
    if (!value.is_null()) goods[key] = value;
  }
  // The flags are sent as 1 or 0. An explicit has_coupon = false therefore sends isCoupon 0, while
  // leaving it out sends no key at all.
  for (const auto& [name, key] : {std::pair{"has_coupon", "isCoupon"}, {"is_self", "isJD"}}) {
    const Json value = lookup(kwargs, name);
    if (!value.is_null()) goods[key] = truthy(value) ? 1 : 0;
  }
  return {{"goodsReqDTO", goods}};
}

Json JDSearchClient::_build_request_params(const std::string& query, std::int64_t page,
                                           std::int64_t size, const Json& kwargs) const {
  const Json biz = _build_biz_params(query, page, size, kwargs);
  Json params = Json::object();
  params["method"] = METHOD;
  params["app_key"] = optional_text(app_key);
  params["timestamp"] = gateway_timestamp();
  params["v"] = VERSION;
  params["format"] = "json";
  params["sign_method"] = "md5";
  // The business map becomes one text here, and exactly this text is both signed and posted.
  // Serializing it again later could change its bytes and break the signature.
  params["param_json"] = json_compact(biz);
  // A token that is null or empty is left out here and skipped again in the loop below, so it is
  // neither signed nor sent.
  if (truthy(access_token)) params["access_token"] = access_token;
  if (!config.default_params.is_object()) {
    throw AttributeError("'" + type_name(config.default_params) +
                         "' object has no attribute 'items'");
  }
  for (auto it = config.default_params.begin(); it != config.default_params.end(); ++it) {
    // Defaults only fill gaps: a "format" entry in default_params loses to the "json" set above,
    // while a key not yet present is added and becomes part of the signature.
    if (params.contains(it.key())) continue;
    if (it.key() == "access_token" && !truthy(it.value())) continue;
    params[it.key()] = it.value();
  }
  return params;
}

std::future<std::vector<SearchResult>> JDSearchClient::search(std::string query,
                                                              std::optional<std::int64_t> page,
                                                              std::optional<std::int64_t> size,
                                                              Json kwargs) {
  // Checked before the launch, so a wrong argument raises from this call and not through the
  // future.
  require_map(kwargs, "kwargs");
  // The task captures this, so the client must stay alive until the task has finished. The
  // arguments are moved into the task because the caller's frame may be gone by then.
  return launch([this, query = std::move(query), page = page.value_or(1), size = size.value_or(20),
                 kwargs = std::move(kwargs)] { return run_search(query, page, size, kwargs); });
}

std::vector<SearchResult> JDSearchClient::run_search(const std::string& query, std::int64_t page,
                                                     std::int64_t size, const Json& kwargs) {
  const auto& log = logging::get_logger();
  try {
    Json params = _build_request_params(query, page, size, Json(kwargs));
    // Signs every entry present at this point, which is why "sign" is added only afterwards. A
    // parameter added or changed below this line would not match the signature.
    const std::string sign = _sign(params, optional_text(app_secret));
    params["sign"] = sign;

    // Only the copy for the log loses param_json; params must stay as signed.
    Json shown = params;
    shown.erase("param_json");
    log.debug("JD 请求参数: " + json_text(mask_secrets(shown), false));

    const SearchHttpClient& client = http_client;
    const std::string path = _get_search_path();
    const Json headers = _build_request_headers();
    const Json answer = client.post(path, params, headers);
    log.debug("JD 原始响应: " + answer_text(answer, kAnswerCut));

    std::vector<SearchResult> results = _parse_response(answer);
    log.info("JD 搜索完成: query=" + query + ", 返回 " + std::to_string(results.size()) +
             " 条结果");
    return results;
  } catch (const std::exception& e) {
    log.error("JD 搜索出错: query=" + query + ", error=" + e.what(), true);
    throw;
  }
}

std::vector<SearchResult> JDSearchClient::_parse_response(const Json& data) const {
  require_map(data, "data");
  const auto& log = logging::get_logger();
  log.debug("JD API 原始响应: " + answer_text(data, kAnswerCut));

  // Gateway errors give an empty list, not an exception, so only the log tells them apart from a
  // search without hits.
  if (data.contains("error_response")) {
    const Json& error = data["error_response"];
    const Json code = lookup(error, "code");
    // zh_desc is preferred; sub_msg stands in when it is missing or empty.
    const Json message = get_or(error, "zh_desc", lookup(error, "sub_msg"));
    log.error("JD API error_response: code=" + text_form(code) + " msg=" + text_form(message));
    return {};
  }

  // Both spellings are literal answer keys. The one ending in "responce" is tried first, then the
  // other, and an empty map stands in when neither holds anything.
  const Json envelope = get_or(data, "jd_union_open_goods_query_responce",
                               get_or(data, "jd_union_open_goods_query_response", Json::object()));
  // An empty queryResult gives way to "result" just as a missing one does. Null after both lookups
  // means there is nothing to unpack.
  Json query_result = lookup(envelope, "queryResult");
  if (!truthy(query_result)) query_result = lookup(envelope, "result");
  if (query_result.is_null()) {
    log.warning("JD API: 没有 queryResult/result 字段，resp_root=" + json_text(envelope, false));
    return {};
  }
  // The result may be JSON text inside the JSON answer. It is decoded first so that the steps
  // below see the same map in both cases.
  if (query_result.is_string()) {
    try {
      query_result = parse_json_lenient(query_result.get<std::string>());
    } catch (const JsonDecodeError& e) {
      log.error(std::string("JD queryResult JSON 解析失败: ") + e.what());
      return {};
    }
  }
  if (!query_result.is_object()) {
    log.error("JD queryResult 类型异常: <class '" + type_name(query_result) + "'>");
    return {};
  }

  // Compared as text, so the number 200 and the text "200" both pass; a missing code does not.
  const std::string code = text_form(lookup(query_result, "code"));
  if (code != "200") {
    log.error("JD 业务错误: code=" + code +
              ", message=" + text_form(lookup(query_result, "message")));
    return {};
  }

  const Json goods_node = get_or(query_result, "data", Json::object());
  // An array is taken as it is, and a single product given as a map is wrapped into an array of
  // one, so the loop below needs only one form. goodsList is consulted only when goodsResp is
  // neither.
  const Json goods_resp = lookup(goods_node, "goodsResp");
  Json goods;
  if (goods_resp.is_array()) {
    goods = goods_resp;
  } else if (goods_resp.is_object()) {
    goods = Json::array({goods_resp});
  } else if (const Json goods_list = lookup(goods_node, "goodsList"); goods_list.is_array()) {
    goods = goods_list;
  } else {
    log.warning("JD API: data 中未找到 goodsResp/goodsList，data=" +
                answer_text(goods_node, kGoodsCut));
    return {};
  }

  std::vector<SearchResult> results;
  std::int64_t rank = 0;
  // The increment comes first, so ranks start at 1. An exception from map_item is not caught here:
  // it ends the whole search through run_search.
  for (const Json& item : goods) results.push_back(map_item(item, ++rank));
  log.debug("解析 JD 响应: 得到 " + std::to_string(results.size()) + " 条结果");
  return results;
}

SearchResult JDSearchClient::map_item(const Json& item, std::int64_t rank) const {
  const Json title = lookup(item, "skuName", "");
  const Json image = image_of(item);

  Json material = get_or(item, "materialUrl", "");
  if (truthy(material)) {
    if (!material.is_string()) {
      throw AttributeError("'" + type_name(material) + "' object has no attribute 'startswith'");
    }
    const std::string text = material.get<std::string>();
    // Completes an address without a scheme: "//host/a" loses its leading slashes and gets the
    // https prefix, as "host/a" does. The npos case covers a text of slashes only, where substr
    // would throw.
    if (!text.starts_with("http")) {
      const std::size_t start = text.find_first_not_of('/');
      material = "https://" + (start == std::string::npos ? std::string() : text.substr(start));
    }
  }
  const Json sku_id = lookup(item, "skuId");
  const std::string product_url = _build_product_url(sku_id);
  // The material link wins over the item page built from skuId, which is itself empty when skuId
  // is missing.
  const Json url = truthy(material) ? material : Json(product_url);

  const Json price_info = get_or(item, "priceInfo", Json::object());
  const Json coupon_info = get_or(item, "couponInfo", Json::object());
  const Json snippet = lookup(get_or(item, "documentInfo", Json::object()), "document", "");

  // Values that the item lacks are stored as null, so extra has the same keys for every item.
  Json extra = Json::object();
  extra["sku_id"] = sku_id;
  extra["price"] = lookup(price_info, "price");
  extra["lowest_price"] = lookup(price_info, "lowestPrice");
  extra["lowest_coupon_price"] = lookup(price_info, "lowestCouponPrice");
  extra["coupon_info"] = coupon_info;
  extra["shop_name"] = lookup(get_or(item, "shopInfo", Json::object()), "shopName");
  extra["brand_name"] = lookup(item, "brandName");

  return {.title = title,
          .url = url,
          .snippet = snippet,
          .image = image,
          .source = "jd",
          .rank = rank,
          .extra = std::move(extra),
          .raw = item};
}

std::string JDSearchClient::_build_product_url(const Json& sku_id) {
  if (sku_id.is_null()) return "";
  const std::string& text = require_text(sku_id, "sku_id");
  if (text.empty()) return "";
  return "https://" + std::string(ITEM_HOST) + "/" + text + ".html";
}

}  // namespace gleanstack::collector
