// How the browser drivers read the caller's scroll targets and cookie input. The drivers share
// this reading; where one driver reads differently, it says so through CookieInputRules.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "gleanstack/core/json.h"

namespace gleanstack::browser {

// Where scroll() goes: the end of the page, its top, or a point.
struct ScrollTarget {
  enum class Kind { kEnd, kTop, kPoint };
  Kind kind = Kind::kEnd;
  std::int64_t x = 0;
  std::int64_t y = 0;
};

// Reads a scroll target: a map gives a point from "x" and "y" (0 when missing; each converted
// as to_int does, so "10" and 20.9 are 10 and 20, and "ten" raises ValueError); the texts "end"
// and "top" (exactly so) give the end and the top. Anything else raises ValueError with
// `unknown_prefix` followed by the target's text form.
ScrollTarget parse_scroll_target(const Json& to, std::string_view unknown_prefix);

// How a driver reads cookie input beyond what both drivers share.
struct CookieInputRules {
  // A map counts as name-to-value only when its first value is not a map; otherwise it adds
  // nothing. Without this rule every map is name-to-value.
  bool map_needs_plain_first_value = false;
  // List elements that are empty or none are skipped; without this rule they fail as
  // non-maps do (AttributeError).
  bool skip_empty_elements = false;
  // Keys whose value is none are left out of a list element's copy.
  bool drop_none_values = false;
  // Input that is neither a map nor a list raises TypeError; without this rule it adds nothing.
  bool other_input_raises = false;
};

// One cookie read from the input, before the driver binds it to an address.
struct CookieEntry {
  // {"name", "value"} from a name-to-value entry (both as text), or a copy of a list element.
  Json cookie;
  // Made from a name-to-value entry.
  bool from_map = false;
  // Names neither "domain" nor "url": the driver binds it to its target address.
  bool needs_address = false;
};

// The cookies of `cookies` in order: an entry of a name-to-value map with a non-empty name, or
// a list element (a map) with a truthy "name". A list element that is not a map raises
// AttributeError before anything is returned. Empty input gives nothing.
std::vector<CookieEntry> read_cookie_input(const Json& cookies, const CookieInputRules& rules);

}  // namespace gleanstack::browser
