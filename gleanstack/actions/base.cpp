/*
 * Supports the operations with scratchpad lookup, in-page templates, schema reading and the map
 * check on parameters. A template is loaded with its parameters, wrapped in a call if it is a bare
 * function, run by the browser, and its text answer decoded where possible. Schemas go from their
 * short text form to ParamInfo and from there to JSON Schema, so the optional mark and the comment
 * separator are interpreted in one place.
 */
#include "gleanstack/actions/base.h"

#include "gleanstack/core/errors.h"
#include "gleanstack/core/text.h"
#include "gleanstack/core/values.h"
#include "gleanstack/utils/script_library.h"

namespace gleanstack::actions {
namespace {

// Skips white space and comments from `pos` on.
std::size_t skip_blank(std::string_view s, std::size_t pos) {
  // The result is at most s.size(): a comment with no end swallows the rest.
  while (pos < s.size()) {
    if (s[pos] == ' ' || s[pos] == '\t' || s[pos] == '\n' || s[pos] == '\r') {
      ++pos;
    } else if (s.compare(pos, 2, "//") == 0) {
      const auto end = s.find('\n', pos);
      pos = end == std::string_view::npos ? s.size() : end + 1;
    } else if (s.compare(pos, 2, "/*") == 0) {
      const auto end = s.find("*/", pos + 2);
      pos = end == std::string_view::npos ? s.size() : end + 2;
    } else {
      break;
    }
  }
  return pos;
}

// True for a script that is a bare function expression "(function (...) {...})", not called.
bool is_function_expression(std::string_view script) {
  const std::size_t start = skip_blank(script, 0);
  std::string_view body = script.substr(start);
  while (!body.empty() && (body.back() == ';' || body.back() == ' ' || body.back() == '\n' ||
                           body.back() == '\r' || body.back() == '\t')) {
    body.remove_suffix(1);
  }
  // A script that already calls its function fails here: "(function () {})" passes, but "(function
  // () {})()" ends in "()" and is run as it stands.
  if (!body.ends_with("})") || !body.starts_with('(')) return false;
  const std::size_t word = skip_blank(body, 1);
  const std::string_view rest = body.substr(word);
  return rest.starts_with("function") || rest.starts_with("async function");
}

}  // namespace

Json ExecContext::scratch_get(const std::string& key, Json fallback) const {
  return value_or(scratchpad(), key, std::move(fallback));
}

Json ExecContext::run_js_template(const std::string& name, const Json& params) const {
  if (!browser) throw RuntimeError("ExecContext has no browser");
  std::string script = utils::load_js_with_params(name, params);
  if (is_function_expression(script)) {
    // A template that is a function takes the parameters as its arguments, in map order.
    std::string args;
    for (const Json& value : params) {
      // JSON text is never empty, so an empty `args` marks the first value. {"a": 1, "b": "x"}
      // gives the arguments 1, "x"; the names play no part.
      if (!args.empty()) args += ", ";
      args += json_text(value, /*ensure_ascii=*/false);
    }
    script = "(" + script + "\n)(" + args + ")";
  }
  Json value = browser->eval_js(script);
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    // Blank text becomes null and JSON text such as "[1, 2]" its value; other text falls through
    // unchanged.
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
    const std::string text =
        it.value().is_string() ? it.value().get<std::string>() : text_form(it.value());
    // Two spaces must precede the "#". In "int  # 8000" the match is at 3, so the type is "int"
    // and the comment, cut from 6 and stripped, is "8000". With no match, substr takes the whole
    // text as the type.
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
    // A type that matches no branch, such as "any", leaves "type" out, which in JSON Schema admits
    // any value.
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
  // Null is refused too, so a call without parameters still has to pass an empty map.
  if (!params.is_object()) raise_kind_error("params", "dict", params);
  return params;
}

}  // namespace gleanstack::actions
