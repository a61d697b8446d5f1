// The operation framework: an operation's spec and the context every operation runs in.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gleanstack/browser/base.h"
#include "gleanstack/core/json.h"

namespace gleanstack::actions {

// What a step operation is given: the browser, the page fetcher and the run's shared
// scratchpad of named intermediate results.
struct ExecContext {
  std::shared_ptr<browser::BrowserAdapter> browser;
  std::shared_ptr<browser::PageFetcher> fetcher;
  // Held by reference: a caller that passes its own map sees every write.
  std::shared_ptr<Json> scratchpad_ref = std::make_shared<Json>(Json::object());

  Json& scratchpad() const { return *scratchpad_ref; }
  // scratchpad[key] when present, else `fallback`.
  Json scratch_get(const std::string& key, Json fallback = nullptr) const;

  // Runs the in-page template `name` filled with `params` in the browser and returns the
  // value it produces (a JSON text answer is decoded). A template that is a bare function
  // expression is called with the parameter values, in the map's order, as its arguments.
  Json run_js_template(const std::string& name, const Json& params) const;
};

// An operation handler: (context, parameter map) -> result map.
using Handler = std::function<Json(ExecContext&, const Json&)>;

// One registered operation.
struct ActionSpec {
  std::string name;
  std::string description;
  Json params_schema = Json::object();  // "name" or "name?" -> "type[  # comment]"
  Handler handler;
  bool expose_to_llm = true;
};

// One parameter of a schema, read from its text form.
struct ParamInfo {
  std::string name;  // without the "?"
  bool optional = false;
  std::string type;     // "str", "int", "bool", "float", "list[str]", "dict", "any"
  std::string comment;  // text after "  # ", often the default
};

// The parameters of a schema in its order.
std::vector<ParamInfo> parse_params_schema(const Json& schema);

// The JSON Schema of a schema's parameters ({"type": "object", "properties", "required"}).
Json params_json_schema(const Json& schema);

// Raises TypeError unless `params` is exactly a map.
const Json& require_params(const Json& params);

}  // namespace gleanstack::actions
