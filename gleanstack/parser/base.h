// The parser base: what every parser takes (pages, a goal, a schema, options) and gives (records).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "gleanstack/core/json.h"
#include "gleanstack/parser/schema.h"

namespace gleanstack::parser {

// A page handed to a parser: a map of which parsers read "html" (the markup) and "url" (its
// address). The structured-data parser receives records in its place.
using Page = Json;

// Takes one record and returns the record to keep.
using PostHook = std::function<Json(const Json& record)>;

// Options of a parse; parsers read each field when they use it.
struct ParseOptions {
  std::string dedupe_on;  // field to de-duplicate on; empty: no de-duplication
  PostHook post_hook;     // applied to each record; empty: no hook
};

// A field value as a de-duplication key: texts by content, numbers by numeric value (1, 1.0 and
// true are one value), null as itself. A list or a map raises TypeError ("unhashable type").
std::string dedupe_key(const Json& value);

// Base of the parsers: turns pages into a list of records.
class Parser {
 public:
  virtual ~Parser() = default;

  // `pages` is a list of pages, `what` the goal text, `schema` the record schema (null when
  // none), `extra` further named options (a map); each parser documents the ones it reads and
  // ignores the others. Returns a list of records.
  virtual Json parse(const Json& pages, const std::optional<std::string>& what = std::nullopt,
                     const Schema* schema = nullptr, const Json& extra = Json::object()) = 0;
};

}  // namespace gleanstack::parser
