// The record schema: named fields with a type name and a required mark.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "gleanstack/core/json.h"

namespace gleanstack::parser {

// One field of a schema.
struct FieldSpec {
  std::string ftype = "str";  // type name shown to models ("str", "int", "float", "list", ...)
  bool required = false;
};

class Schema {
 public:
  using Fields = std::vector<std::pair<std::string, FieldSpec>>;  // in declaration order

  Schema() = default;
  explicit Schema(Fields fields);
  virtual ~Schema() = default;

  // From a map of field name to spec; a spec is a type name ("str") or a map with "ftype" (or
  // "type") and "required". Other shapes raise TypeError naming the field.
  static Schema from_dict(const Json& map);

  const Fields& fields() const { return fields_; }

  // The record that takes the place of `record` (a map, else TypeError): without fields the
  // record unchanged; otherwise the record with every schema field it lacks added as null.
  virtual Json normalize(const Json& record) const;

  // A schema tests true when it has fields.
  explicit operator bool() const { return !fields_.empty(); }

 private:
  Fields fields_;
};

}  // namespace gleanstack::parser
