// The one dynamic value of the library and its text forms.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "gleanstack/core/errors.h"

namespace gleanstack {

using Json = nlohmann::ordered_json;

// A JSON text that could not be decoded.
class JsonDecodeError : public ValueError {
 public:
  using ValueError::ValueError;
};

// The deepest nesting of lists and maps that the decoders accept.
inline constexpr int kMaxJsonDepth = 1000;

// Decodes JSON text. Lone surrogate escapes and invalid UTF-8 become U+FFFD instead of failing.
// Nesting deeper than kMaxJsonDepth and numbers out of the floating-point range raise
// JsonDecodeError like any other text that is not JSON.
Json parse_json_lenient(std::string_view text);

// As parse_json_lenient, but answers nullopt instead of throwing.
std::optional<Json> try_parse_json(std::string_view text);

// JSON text in the dynamic language's default form: ", " and ": " separators (or "," and
// newlines when indent >= 0), lower-case \uXXXX escapes with surrogate pairs when
// ensure_ascii, NaN and Infinity written as such.
std::string json_text(const Json& value, bool ensure_ascii = true, int indent = -1);

// Compact JSON for the wire: no blanks, non-ASCII kept, invalid UTF-8 replaced.
std::string json_compact(const Json& value);

// The dynamic language's name of a value's kind: NoneType, bool, int, float, str, list, dict.
std::string type_name(const Json& value);

// map[key] when `map` is an object holding the key, else `fallback`.
Json value_or(const Json& map, std::string_view key, Json fallback);

}  // namespace gleanstack
