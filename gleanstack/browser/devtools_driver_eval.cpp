// Script evaluation: Runtime.evaluate, with objects serialised in the page by reference.
#include <string_view>

#include "gleanstack/browser/devtools_driver.h"
#include "gleanstack/browser/json_reader.h"
#include "gleanstack/core/errors.h"
#include "gleanstack/core/values.h"

namespace gleanstack::browser {
namespace {

// Run with the remote object as its argument. JSON.stringify rules apply: toJSON is honoured, and
// members that are functions or undefined are dropped.
constexpr const char* kStringify = "function(x){return JSON.stringify(x);}";
// Texts of serialised objects up to this size keep their memory for the next one.
constexpr std::size_t kKeptText = std::size_t{16} << 20;

// Answers a shared null for a missing key or a non-map, so lookups can be chained without checks.
// Otherwise the reference points into `map`, which must outlive it.
const Json& field(const Json& map, const char* key) {
  static const Json none = nullptr;
  if (!map.is_object()) return none;
  const auto it = map.find(key);
  return it == map.end() ? none : *it;
}

// "JS exception: <text>[ at <url>:<line>:<column>]" from a reply's exceptionDetails.
std::string exception_message(const Json& details) {
  const Json& raw_exception = field(details, "exception");
  const Json exception = truthy(raw_exception) ? raw_exception : Json::object();
  std::string text;
  // From most to least telling: the description usually holds class, message and stack, and the
  // whole details map is the last resort.
  if (truthy(field(exception, "description"))) {
    text = text_form(field(exception, "description"));
  } else if (truthy(field(details, "text"))) {
    text = text_form(field(details, "text"));
  } else if (truthy(field(exception, "className"))) {
    text = text_form(field(exception, "className"));
  } else {
    text = text_form(details);
  }
  std::string location;
  if (!field(details, "lineNumber").is_null()) {
    const Json& url = field(details, "url");
    location = " at " + (truthy(url) ? text_form(url) : std::string()) + ":" +
               text_form(field(details, "lineNumber")) + ":" +
               text_form(field(details, "columnNumber"));
  }
  return "JS exception: " + text + location;
}

// Also true for "undefined", so is_nothing_type has to be asked first, as both branches of eval_js
// do.
bool is_plain_type(const Json& type) {
  return type.is_string() && !type.get_ref<const std::string&>().empty() &&
         type.get_ref<const std::string&>() != "object";
}

bool is_nothing_type(const Json& type) {
  return type.is_string() && (type.get_ref<const std::string&>() == "undefined" ||
                              type.get_ref<const std::string&>() == "null");
}

// A primitive's value, or its description when the reply carries no value.
Json primitive(Json result) {
  // NaN, Infinity and BigInt have no JSON form and arrive without a value; they come back as text,
  // such as "NaN" or "10n". The parameter is taken by value so that a large string can be moved
  // out.
  const auto value = result.find("value");
  if (value != result.end()) return std::move(*value);
  return field(result, "description");
}

}  // namespace

Json DevtoolsDriver::eval_js(const std::string& script) { return eval_js(script, EvalOptions{}); }

// With try_stringify the first call returns objects only as a handle, and a second call serialises
// the object behind it. Without it the page copies the value straight into the first reply.
// Primitives need just one call either way.
Json DevtoolsDriver::eval_js(const std::string& script, const EvalOptions& options) {
  ensure();
  try {
    // The reply is read once: the script's value is decoded out of it, nothing else is built.
    const cdp::RawReply reply =
        tab_->call_method_raw("Runtime.evaluate", Json{{"expression", script},
                                                       {"returnByValue", !options.try_stringify},
                                                       {"awaitPromise", options.await_promise}});
    const std::string_view response = reply.result();
    if (!response.empty() && !response.starts_with('{')) {
      throw RuntimeError("reply is not a map: " + text_form(decode_json(response)));
    }
    // Decoded in one pass: the script's value is most of it.
    Json answer = response.empty() ? Json::object() : decode_json(response);
    // A script that throws still yields a normal reply; the exception is only visible in this
    // member.
    if (const auto details = answer.find("exceptionDetails"); details != answer.end()) {
      if (truthy(*details)) throw RuntimeError(exception_message(*details));
    }
    Json result = Json::object();
    if (const auto remote = answer.find("result"); remote != answer.end()) {
      result = std::move(*remote);
    }
    if (!result.is_object()) result = Json::object();
    const Json type = field(result, "type");

    if (!options.try_stringify) {
      if (const auto value = result.find("value"); value != result.end()) return std::move(*value);
      if (is_nothing_type(type)) return nullptr;
      if (is_plain_type(type)) return primitive(std::move(result));
      // No value and no simple type: the caller gets the remote object's own description map.
      return result;
    }

    if (is_nothing_type(type)) return nullptr;
    if (is_plain_type(type)) return primitive(std::move(result));
    const Json& object_id = field(result, "objectId");
    // A JavaScript null has type "object" but no handle, so it ends here and comes back as null.
    if (!truthy(object_id)) return field(result, "description");
    const cdp::RawReply serialised_reply = tab_->call_method_raw(
        "Runtime.callFunctionOn", Json{{"objectId", object_id},
                                       {"functionDeclaration", kStringify},
                                       {"arguments", Json::array({Json{{"objectId", object_id}}})},
                                       {"returnByValue", true},
                                       {"awaitPromise", options.await_promise}});
    if (serialised_reply.result_size == 0) return nullptr;
    {
      // The page's JSON text, unescaped into memory kept from one call to the next and
      // decoded from there.
      thread_local std::string text;
      // Runs on every way out of the block, after the return value has been built from `text`.
      // Swapping with an empty string frees the memory, which clear() would keep; the limit is 16
      // MiB per thread.
      struct Trim {
        ~Trim() {
          if (text.capacity() > kKeptText) std::string().swap(text);
        }
      } trim;
      if (decode_json_string_member(serialised_reply.result(), {"result", "value"}, text)) {
        try {
          return decode_json(text);
        } catch (const JsonDecodeError&) {
          // Text that is not valid JSON is handed over as a plain string, copied because `text` is
          // reused by the next call.
          return text;
        }
      }
    }
    // Reached when the string reader answers false. A missing member, as when stringify yields
    // undefined, becomes null; other values are decoded as they are.
    const auto serialised = json_member(serialised_reply.result(), {"result", "value"});
    if (!serialised) return nullptr;
    Json value = decode_json(*serialised);
    if (value.is_string()) {
      // The page's JSON text, decoded once.
      try {
        return decode_json(value.get_ref<const std::string&>());
      } catch (const JsonDecodeError&) {
        return value;
      }
    }
    return value;
  } catch (const std::exception& e) {
    // Everything raised inside the try gets this prefix, including the JS exception above.
    // ensure() stands outside it, so "not started" keeps its own text.
    throw RuntimeError(std::string("eval_js 失败: ") + e.what());
  }
}

}  // namespace gleanstack::browser
