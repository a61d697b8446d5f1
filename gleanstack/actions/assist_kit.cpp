/*
 * Carries out the agent's scratchpad and page-fetch requests. Each handler first checks that the
 * parameters are a map, then reads them, works on the context and answers with a new map. Store
 * and lookup share nothing but the context's scratchpad, where a value is found again under the
 * same text key. The table at the end binds the handlers to their names and schemas.
 */
#include "gleanstack/actions/assist_kit.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <typeinfo>

#include "gleanstack/core/errors.h"
#include "gleanstack/core/text.h"
#include "gleanstack/core/values.h"

namespace gleanstack::actions {
namespace {

// The reference points into `params`, so it is good only while that map lives. A key that holds
// null counts as present.
const Json& required(const Json& params, const char* key) {
  const auto it = params.find(key);
  if (it == params.end()) throw KeyError(std::string("'") + key + "'");
  return *it;
}

// Scratchpad keys are texts; a list or a map cannot be a key at all.
const std::string& scratch_key(const Json& key) {
  // Tested first so that a list or map gets the "unhashable" message; a number or null falls to
  // the next check.
  if (key.is_array() || key.is_object()) {
    throw TypeError("unhashable type: '" + type_name(key) + "'");
  }
  if (!key.is_string()) {
    throw TypeError("scratchpad keys must be str, not " + type_name(key));
  }
  return key.get_ref<const std::string&>();
}

// The unqualified class name of an object, as messages name it.
std::string class_name(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle allocates with malloc, hence the std::free deleter. If it fails, the mangled
  // name is used instead.
  std::unique_ptr<char, decltype(&std::free)> out(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
  std::string name = status == 0 && out ? std::string(out.get()) : std::string(type.name());
  const auto colons = name.rfind("::");
  return colons == std::string::npos ? name : name.substr(colons + 2);
}

Json body_excerpt(const Json& body) {
  if (body.is_string()) return cut_chars(body.get_ref<const std::string&>(), kFetchExcerptLimit);
  if (body.is_binary()) {
    const auto& bytes = body.get_binary();
    // A byte string stays binary: 64000 bytes come back whole, 70000 as their first 64000.
    if (bytes.size() <= kFetchExcerptLimit) return body;
    return Json::binary(Json::binary_t::container_type(
        bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(kFetchExcerptLimit)));
  }
  return text_form(body);
}

}  // namespace

Json _tool_store_kv(ExecContext& ctx, const Json& params) {
  require_params(params);
  const Json& key = required(params, "key");
  const Json value = value_or(params, "value", nullptr);
  // The key is checked before the write, so a rejected key leaves the scratchpad unchanged.
  const std::string& name = scratch_key(key);
  ctx.scratchpad()[name] = value;
  Json stored = Json::object();
  stored[name] = value;
  return Json{{"ok", true}, {"stored", std::move(stored)}};
}

Json _tool_get_kv(ExecContext& ctx, const Json& params) {
  require_params(params);
  const Json& key = required(params, "key");
  if (key.is_array() || key.is_object()) {
    throw TypeError("unhashable type: '" + type_name(key) + "'");
  }
  // A number, boolean or null key is no error here: it answers null, since tool_store_kv accepts
  // text keys only.
  Json value = key.is_string() ? ctx.scratch_get(key.get<std::string>()) : Json(nullptr);
  return Json{{"key", key}, {"value", std::move(value)}};
}

Json _tool_fetch_page(ExecContext& ctx, const Json& params) {
  require_params(params);
  if (!ctx.fetcher) return Json{{"error", "fetcher_not_available"}};
  const Json& url = required(params, "url");
  const Json method = value_or(params, "method", "GET");
  // Asks the object itself whether it also implements PageFetch; a pointer cast answers null
  // instead of throwing.
  auto* fetcher = dynamic_cast<PageFetch*>(ctx.fetcher.get());
  if (fetcher == nullptr) {
    // typeid on a reference to a polymorphic object gives its run-time class, so the message names
    // the concrete fetcher.
    const browser::PageFetcher& object = *ctx.fetcher;
    throw AttributeError("'" + class_name(typeid(object)) + "' object has no attribute 'fetch'");
  }
  const FetchResponse response = fetcher->fetch(url, method);
  return Json{{"status", response.status},
              {"headers", response.headers},
              {"url", url},
              {"body_excerpt", body_excerpt(response.body)}};
}

const std::vector<ActionSpec> actions_agent_tools{
    ActionSpec{.name = "tool_store_kv",
               .description = "在智能体会话中存储一个键值到 scratchpad",
               .params_schema = Json{{"key", "str"}, {"value?", "any"}},
               .handler = _tool_store_kv},
    ActionSpec{.name = "tool_get_kv",
               .description = "从 scratchpad 读取键值",
               .params_schema = Json{{"key", "str"}},
               .handler = _tool_get_kv},
    ActionSpec{.name = "tool_fetch_page",
               .description = "使用注入的 DocumentOpener 抓取页面并返回摘要",
               .params_schema = Json{{"url", "str"}, {"method?", "str"}},
               .handler = _tool_fetch_page},
};

}  // namespace gleanstack::actions
