/*
 * Sends a text conversation to the chat-completion service and reduces the answer to a reply.
 * do_chat checks its input and the service settings, traces the call, sends one request and passes
 * the answer to read_prose_reply. Tool calls take precedence there over text, and the whole answer
 * serves as the last resort.
 */
#include "gleanstack/llm/unified/prose_model.h"

#include <utility>

#include "gleanstack/core/values.h"

namespace gleanstack::llm {
namespace {

// One tool call in the reply's form; one that cannot be read so is given as its text form.
Json tool_call_entry(const Json& call) {
  if (!call.is_object()) return text_form(call);
  const Json function = value_or(call, "function", nullptr);
  // A missing or null function is still accepted and produces an entry; any other non-map makes
  // the whole call fall back to its text form.
  if (!function.is_null() && !function.is_object()) return text_form(call);
  const Json type = value_or(call, "type", nullptr);
  Json entry = Json::object();
  entry["id"] = value_or(call, "id", nullptr);
  entry["type"] = truthy(type) ? type : Json("function");
  entry["function"] = {{"name", value_or(function, "name", nullptr)},
                       {"arguments", value_or(function, "arguments", nullptr)}};
  return entry;
}

}  // namespace

ProseModel::ProseModel(std::string api_key, std::string api_base)
    : BaseLLM(std::move(api_key), std::move(api_base)),
      client_(this->api_key(), this->api_base(), config().timeout) {}

ProseModel::ProseModel(ModelServiceConfig config)
    : BaseLLM(std::move(config)), client_(api_key(), api_base(), this->config().timeout) {}

Json ProseModel::do_chat(const Json& messages, const Json& options) {
  require_list(messages, "messages");
  require_service();
  trace("[txt_llm]", messages, options);
  return read_prose_reply(client_.create(request_body(messages, options)));
}

Json read_prose_reply(const Json& answer) {
  if (const Json* message = first_choice_message(answer)) {
    const Json tool_calls = value_or(*message, "tool_calls", nullptr);
    const Json content = value_or(*message, "content", nullptr);
    // An empty tool_calls list is falsy, so such a message is still answered with its plain
    // content.
    if (truthy(tool_calls)) {
      Json calls = Json::array();
      if (tool_calls.is_array()) {
        for (const Json& call : tool_calls) calls.push_back(tool_call_entry(call));
      } else {
        calls.push_back(text_form(tool_calls));
      }
      return {{"content", content}, {"tool_calls", calls}};
    }
    if (content.is_string()) return content;
  }
  return answer_text(answer);
}

}  // namespace gleanstack::llm
