/*
 * Turns a JSON scalar into a string key whose first letter marks its kind, so the text "1" ("s1")
 * and the number 1 ("i1") stay apart.
 */
#include "gleanstack/parser/base.h"

#include <cmath>
#include <cstdint>

#include "gleanstack/core/values.h"

namespace gleanstack::parser {

std::string dedupe_key(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "n";
    case Json::value_t::string:
      return "s" + v.get<std::string>();
    case Json::value_t::boolean:
      return v.get<bool>() ? "i1" : "i0";
    case Json::value_t::number_integer:
      return "i" + std::to_string(v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return "i" + std::to_string(v.get<std::uint64_t>());
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      // Below the bound the cast fits int64, so 1.0 becomes "i1" like 1 and true; 1.5, NaN and
      // infinity take the "f" form.
      if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) {
        return "i" + std::to_string(static_cast<std::int64_t>(d));
      }
      return "f" + float_text(d);
    }
    default:
      throw TypeError("unhashable type: '" + type_name(v) + "'");
  }
}

}  // namespace gleanstack::parser
