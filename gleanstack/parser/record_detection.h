// Inspections of a list of records: structured records or HTML snapshots, selector-like keys,
// and every field name used.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "gleanstack/core/json.h"

namespace gleanstack::parser {

// Names that mark a structured record (29) and names left out of the test (6).
extern const std::set<std::string, std::less<>> kStructuredFields;
extern const std::set<std::string, std::less<>> kDetectionMetadataFields;

// True when the first record has a known field name or a selector-like one (holding "[" or
// ">", or beginning with "." or "#"), and no "html" text longer than 5000 characters. Logs the
// verdict with the record's field names. `pages` must be a list (TypeError).
bool is_structured_data(const Json& pages);

// True when a field name of the first record holds "[", "]", ">" or "#", or begins with "."
// and is longer than one character.
bool needs_field_adaptation(const Json& pages);

// Every key of every map in `pages`; other elements are passed over.
std::set<std::string> collect_all_fields(const Json& pages);

}  // namespace gleanstack::parser
