// The list field adapter: maps the field names of list-card records (synonyms or CSS selectors)
// onto the standard names "图片链接", "标题", "详情链接", "价格", "店铺", "SKU", "描述", "作者",
// "点赞数".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gleanstack/core/json.h"

namespace gleanstack::parser {

class ListFieldAdapter {
 public:
  // Lower-case synonym -> standard name, 28 entries in order.
  static const std::vector<std::pair<std::string_view, std::string_view>> FIELD_MAPPING;

  // New records with standard names: "index" and false values are dropped, names are mapped
  // by the table, then by selector rules (for selector-like names), then by name fragments, and
  // otherwise kept; records left empty are dropped. `items` must be a list of maps (TypeError).
  static Json adapt(const Json& items);

  // Whether a field name looks like a CSS selector.
  static bool _is_css_selector(std::string_view s);
  // The standard name a selector-like name stands for, if any.
  static std::optional<std::string> _map_css_to_standard(std::string_view selector);
  // The standard name a field name's fragments suggest, if any.
  static std::optional<std::string> _fuzzy_match(std::string_view field_name);
};

}  // namespace gleanstack::parser
