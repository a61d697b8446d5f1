/*
 * Renames the keys of list-card records to a fixed set of standard field names. Each key is tried
 * against an exact synonym table, then, if it looks like a CSS selector, against selector rules,
 * then against looser name fragments, and keeps its own spelling when nothing fits. The helpers
 * hold no state, so what decides a result is the order of the stages and the order of the tests
 * inside each one.
 */
#include "gleanstack/parser/field_mapper.h"

#include <initializer_list>

#include "gleanstack/core/text.h"
#include "gleanstack/core/values.h"
#include "gleanstack/logging/manager.h"

namespace gleanstack::parser {
namespace {

constexpr std::string_view kImage = "图片链接";
constexpr std::string_view kTitle = "标题";
constexpr std::string_view kLink = "详情链接";
constexpr std::string_view kPrice = "价格";
constexpr std::string_view kShop = "店铺";
constexpr std::string_view kSku = "SKU";
constexpr std::string_view kDesc = "描述";

bool contains_any(std::string_view s, std::initializer_list<std::string_view> parts) {
  for (std::string_view p : parts) {
    if (s.find(p) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

// Compared for equality with the lower-cased key, so a synonym written here with a capital letter
// would not match a key that has one.
const std::vector<std::pair<std::string_view, std::string_view>> ListFieldAdapter::FIELD_MAPPING = {
    {"cover", kImage},    {"image", kImage}, {"image_link", kImage}, {"image_url", kImage},
    {"img", kImage},      {"pic", kImage},   {"picture", kImage},    {"thumbnail", kImage},
    {"title", kTitle},    {"name", kTitle},  {"title_text", kTitle}, {"link", kLink},
    {"url", kLink},       {"href", kLink},   {"price", kPrice},      {"amount", kPrice},
    {"shop", kShop},      {"store", kShop},  {"shop_name", kShop},   {"sku", kSku},
    {"product_id", kSku}, {"desc", kDesc},   {"description", kDesc}, {"summary", kDesc},
    {"author", "作者"},   {"user", "作者"},  {"likes", "点赞数"},    {"like_count", "点赞数"},
};

// Any of "[", "]", ">" or "#" is enough. Otherwise dots decide: "div.card.title" has two and
// passes, ".price" passes by its leading dot, while "item.price" and a lone "." do not.
bool ListFieldAdapter::_is_css_selector(std::string_view s) {
  if (s.find_first_of("[]>#") != std::string_view::npos) return true;
  std::size_t dots = 0;
  for (char c : s) dots += c == '.';
  if (dots >= 2) return true;
  return starts_with(s, ".") && char_count(s) > 1;
}

// The first test that hits wins, so order matters: ".shop-name" holds both "name" and "shop" and
// maps to the title, because titles are tested first.
std::optional<std::string> ListFieldAdapter::_map_css_to_standard(std::string_view selector) {
  const std::string s = unicode_lower(selector);
  if (contains_any(s, {"img", "[src]", "image"})) return std::string(kImage);
  // An anchor or link selector counts as the detail link only when it also hints at a product
  // page: "a[href*=detail]" gives the link, plain "a[href]" gives the title.
  if (starts_with(s, "a[") || contains_any(s, {"link", "href"})) {
    return std::string(contains_any(s, {"product", "detail", "url"}) ? kLink : kTitle);
  }
  if (contains_any(s, {"price", "amount", "money"})) return std::string(kPrice);
  if (contains_any(s, {"title", "name", "h1", "h2"})) return std::string(kTitle);
  if (contains_any(s, {"shop", "store", "merchant"})) return std::string(kShop);
  if (contains_any(s, {"sku", "product-id"})) return std::string(kSku);
  if (contains_any(s, {"desc", "summary", "intro"})) return std::string(kDesc);
  return std::nullopt;
}

// Order decides here too: "shop_url" becomes the link, since "url" is tested before "shop".
std::optional<std::string> ListFieldAdapter::_fuzzy_match(std::string_view field_name) {
  const std::string s = unicode_lower(field_name);
  if (contains_any(s, {"image", "img", "pic"})) return std::string(kImage);
  if (contains_any(s, {"title", "name"})) return std::string(kTitle);
  if (contains_any(s, {"link", "url", "href"})) return std::string(kLink);
  if (contains_any(s, {"price", "amount"})) return std::string(kPrice);
  if (contains_any(s, {"shop", "store"})) return std::string(kShop);
  if (contains_any(s, {"sku"})) return std::string(kSku);
  if (contains_any(s, {"desc"})) return std::string(kDesc);
  return std::nullopt;
}

Json ListFieldAdapter::adapt(const Json& items) {
  require_list(items, "items");
  Json out = Json::array();
  if (items.empty()) return out;
  for (const Json& item : items) {
    if (!item.is_object()) raise_kind_error("item", "dict", item);
    Json record = Json::object();
    for (auto it = item.begin(); it != item.end(); ++it) {
      const std::string& key = it.key();
      if (key == "index" || !truthy(it.value())) continue;
      const std::string lower = unicode_lower(key);
      std::optional<std::string> name;
      for (const auto& [synonym, standard] : FIELD_MAPPING) {
        if (synonym == lower) {
          name = std::string(standard);
          break;
        }
      }
      if (!name && _is_css_selector(key)) name = _map_css_to_standard(key);
      // Also the fallback for a selector-like key that no selector rule recognised.
      if (!name) name = _fuzzy_match(key);
      // Two keys that map to one standard name share one entry, and the key visited later
      // overwrites the earlier value.
      record[name.value_or(key)] = it.value();
    }
    if (!record.empty()) out.push_back(std::move(record));
  }
  const auto& log = logging::get_logger();
  log.info("[ListFieldAdapter] Adapted " + std::to_string(items.size()) + " items → " +
           std::to_string(out.size()) + " records");
  // The names of the first record alone serve as the logged sample; other records may have
  // different ones.
  if (!out.empty()) {
    Json names = Json::array();
    for (auto it = out.front().begin(); it != out.front().end(); ++it) names.push_back(it.key());
    log.info("[ListFieldAdapter] Sample fields: " + text_form(names));
  }
  return out;
}

}  // namespace gleanstack::parser
