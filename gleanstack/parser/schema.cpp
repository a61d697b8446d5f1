/*
 * Turns a map of field specs into an ordered field list, then uses only the field names to fill
 * gaps in records; types and required marks are stored, not enforced.
 */
#include "gleanstack/parser/schema.h"

#include "gleanstack/core/values.h"

namespace gleanstack::parser {

Schema::Schema(Fields fields) : fields_(std::move(fields)) {}

Schema Schema::from_dict(const Json& map) {
  require_map(map, "schema");
  Fields fields;
  for (auto it = map.begin(); it != map.end(); ++it) {
    const std::string arg = "schema field '" + it.key() + "'";
    const Json& spec = it.value();
    FieldSpec field;
    if (spec.is_string()) {
      field.ftype = spec.get<std::string>();
    } else if (spec.is_object()) {
      // "ftype" wins when both keys are present; a map with neither, such as {"required": true},
      // gives a field of type "str".
      const Json type = spec.contains("ftype") ? spec["ftype"] : value_or(spec, "type", "str");
      field.ftype = require_text(type, arg + " type");
      field.required = truthy(value_or(spec, "required", false));
    } else {
      raise_kind_error(arg, "str or dict", spec);
    }
    fields.emplace_back(it.key(), std::move(field));
  }
  return Schema(std::move(fields));
}

Json Schema::normalize(const Json& record) const {
  require_map(record, "record");
  if (fields_.empty()) return record;
  Json out = record;
  for (const auto& [name, spec] : fields_) {
    // A value already there stays, even null or one of another type.
    if (!out.contains(name)) out[name] = nullptr;
  }
  return out;
}

}  // namespace gleanstack::parser
