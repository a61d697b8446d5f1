#include "gleanstack/actions/base.h"

#include "gleanstack/core/errors.h"
#include "gleanstack/core/text.h"
#include "gleanstack/core/values.h"
#include "gleanstack/utils/script_library.h"

namespace gleanstack::actions {

Json ExecContext::scratch_get(const std::string& key, Json fallback) const {
  return value_or(scratchpad(), key, std::move(fallback));
}

Json ExecContext::run_js_template(const std::string& name, const Json& params) const {
  if (!browser) throw RuntimeError("ExecContext has no browser");
  const std::string script = utils::load_js_with_params(name, params);
  Json value = browser->eval_js(script);
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (strip(text).empty()) return nullptr;
    if (auto decoded = try_parse_json(text)) return *decoded;
  }
  return value;
}

std::vector<ParamInfo> parse_params_schema(const Json& schema) {
  std::vector<ParamInfo> out;
  if (!schema.is_object()) return out;
  for (auto it = schema.begin(); it != schema.end(); ++it) {
    ParamInfo info;
    info.name = it.key();
    if (info.name.ends_with('?')) {
      info.optional = true;
      info.name.pop_back();
    }
    const std::string text = it.value().is_string() ? it.value().get<std::string>() : text_form(it.value());
    const auto hash = text.find("  #");
    info.type = strip(text.substr(0, hash));
    if (hash != std::string::npos) info.comment = strip(text.substr(hash + 3));
    out.push_back(std::move(info));
  }
  return out;
}

Json params_json_schema(const Json& schema) {
  Json properties = Json::object();
  Json required = Json::array();
  for (const ParamInfo& p : parse_params_schema(schema)) {
    Json prop = Json::object();
    if (p.type == "str") {
      prop["type"] = "string";
    } else if (p.type == "int") {
      prop["type"] = "integer";
    } else if (p.type == "bool") {
      prop["type"] = "boolean";
    } else if (p.type == "float") {
      prop["type"] = "number";
    } else if (p.type == "dict") {
      prop["type"] = "object";
    } else if (p.type.starts_with("list")) {
      prop["type"] = "array";
      if (p.type == "list[str]") prop["items"] = {{"type", "string"}};
    }
    if (!p.comment.empty()) prop["description"] = p.comment;
    properties[p.name] = std::move(prop);
    if (!p.optional) required.push_back(p.name);
  }
  return Json{{"type", "object"}, {"properties", properties}, {"required", required}};
}

const Json& require_params(const Json& params) {
  if (!params.is_object()) raise_kind_error("params", "dict", params);
  return params;
}

}  // namespace gleanstack::actions
