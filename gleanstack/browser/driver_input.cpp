/*
 * Turns a caller's loosely typed JSON into scroll targets and cookie entries, throwing typed
 * errors for shapes it rejects. The two readers are independent and keep no state between calls;
 * cookie entries are copies, so the input stays unchanged.
 */
#include "gleanstack/browser/driver_input.h"

#include <string>

#include "gleanstack/core/errors.h"
#include "gleanstack/core/values.h"

namespace gleanstack::browser {

ScrollTarget parse_scroll_target(const Json& to, std::string_view unknown_prefix) {
  if (to.is_object()) {
    return ScrollTarget{.kind = ScrollTarget::Kind::kPoint,
                        .x = to_int(value_or(to, "x", 0)),
                        .y = to_int(value_or(to, "y", 0))};
  }
  if (to == "end") return ScrollTarget{.kind = ScrollTarget::Kind::kEnd};
  if (to == "top") return ScrollTarget{.kind = ScrollTarget::Kind::kTop};
  throw ValueError(std::string(unknown_prefix) + text_form(to));
}

std::vector<CookieEntry> read_cookie_input(const Json& cookies, const CookieInputRules& rules) {
  std::vector<CookieEntry> out;
  if (!truthy(cookies)) return out;
  if (cookies.is_object()) {
    // Only the first value decides: {"a": "1", "b": {}} still counts as name-to-value, and b's map
    // becomes text. begin() needs a non-empty map, which the truthy() check ensures.
    if (rules.map_needs_plain_first_value && cookies.begin()->is_object()) return out;
    for (auto it = cookies.begin(); it != cookies.end(); ++it) {
      if (it.key().empty()) continue;
      Json cookie = Json::object();
      cookie["name"] = it.key();
      cookie["value"] = text_form(it.value());
      out.push_back({.cookie = std::move(cookie), .from_map = true, .needs_address = true});
    }
    return out;
  }
  if (!cookies.is_array()) {
    if (rules.other_input_raises) {
      throw TypeError("'" + type_name(cookies) + "' object is not iterable");
    }
    return out;
  }
  for (const Json& element : cookies) {
    if (rules.skip_empty_elements && !truthy(element)) continue;
    if (!element.is_object()) {
      throw AttributeError("'" + type_name(element) + "' object has no attribute 'get'");
    }
  }
  for (const Json& element : cookies) {
    // With skip_empty_elements, empty non-maps such as null pass the loop above, so the type is
    // tested again before the lookup.
    if (!element.is_object() || !truthy(value_or(element, "name", nullptr))) continue;
    Json copy = Json::object();
    for (auto it = element.begin(); it != element.end(); ++it) {
      if (rules.drop_none_values && it.value().is_null()) continue;
      copy[it.key()] = it.value();
    }
    // Tested on the copy: a null "domain" without "url" gives true under drop_none_values, false
    // otherwise. Must run before the copy is moved.
    const bool needs_address = !copy.contains("domain") && !copy.contains("url");
    out.push_back({.cookie = std::move(copy), .from_map = false, .needs_address = needs_address});
  }
  return out;
}

}  // namespace gleanstack::browser
