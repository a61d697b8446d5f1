/*
 * Talks to a chat completion service over HTTP and converts its answers between JSON and text.
 * BaseLLM holds the configuration and merges messages and options into a request body;
 * ChatCompletionClient posts such a body and returns the parsed answer only after checking size,
 * status, JSON form and a first message. Failures of the exchange become model service errors,
 * with the key masked wherever outside text is quoted. The free functions at the end read messages
 * from an answer, whether it is still a map or already text.
 */
#include "gleanstack/llm/chat_base.h"

#include <cstdlib>
#include <utility>

#include "gleanstack/core/text.h"
#include "gleanstack/core/values.h"
#include "gleanstack/logging/manager.h"
#include "gleanstack/utils/http.h"

namespace gleanstack::llm {
namespace {

constexpr std::size_t kMessageChars = 500;

std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable counts as empty text; a std::string must not be built from a null pointer.
  return value != nullptr ? value : "";
}

// The service's own words from an error body: error.message, error, message, else the text.
std::string service_message(const Json& body, std::string_view raw) {
  if (body.is_object()) {
    const Json error = value_or(body, "error", nullptr);
    // An error map without a text message falls through to the top-level message. So {"error":
    // "bad", "message": "x"} gives "bad", while {"error": {}, "message": "x"} gives "x".
    if (error.is_object() && error.contains("message") && error["message"].is_string()) {
      return error["message"].get<std::string>();
    }
    if (error.is_string()) return error.get<std::string>();
    if (body.contains("message") && body["message"].is_string()) {
      return body["message"].get<std::string>();
    }
  }
  return cut_chars(sanitize_utf8(raw), kMessageChars);
}

// A key never leaves in an error text, even when the service repeats it.
std::string without_key(std::string text, const std::string& key) {
  // An empty key would match at every position and the loop would never finish.
  if (key.empty()) return text;
  for (std::size_t pos = text.find(key); pos != std::string::npos; pos = text.find(key, pos)) {
    text.replace(pos, key.size(), "***");
    // Steps over the three stars just written; otherwise a key made of stars would be found again
    // in its own replacement.
    pos += 3;
  }
  return text;
}

Json options_map(const Json& options) {
  if (options.is_null()) return Json::object();
  return require_map(options, "options");
}

}  // namespace

// ---------------------------------------------------------------------------------------------

ModelServiceConfig ModelServiceConfig::from_env() {
  ModelServiceConfig config;
  config.base_url = env_text("OPENAI_BASE_URL");
  config.api_key = env_text("OPENAI_API_KEY");
  config.model = env_text("OPENAI_MODEL");
  return config;
}

std::string ModelServiceConfig::text_form() const {
  // Shows whether a key is set but not the key itself. The timeout is kept in milliseconds and
  // shown in seconds, so 1500 ms reads as 1.5.
  return "ModelServiceConfig(base_url=" + quoted_text(base_url) +
         ", api_key=" + (api_key.empty() ? "''" : "'***'") + ", model=" + quoted_text(model) +
         ", timeout=" + float_text(static_cast<double>(timeout.count()) / 1000.0) + ")";
}

// ---------------------------------------------------------------------------------------------

struct ChatCompletionClient::Impl {
  // One session lives as long as the client and serves all its calls.
  utils::HttpSession session;
};

ChatCompletionClient::ChatCompletionClient(std::string api_key, std::string base_url,
                                           std::chrono::milliseconds timeout)
    : api_key_(std::move(api_key)),
      base_url_(std::move(base_url)),
      timeout_(timeout),
      impl_(std::make_unique<Impl>()) {}

// Defined here because Impl is complete only in this source, and the unique_ptr needs the full
// type to delete it.
ChatCompletionClient::~ChatCompletionClient() = default;

Json ChatCompletionClient::create(const Json& request) {
  // Trailing slashes go first, so bases ending in "/v1" and "/v1/" lead to the same endpoint. A
  // base of nothing but slashes ends up empty and is refused like a missing one.
  std::string base = base_url_;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) {
    throw ValueError(
        "model service base address is not set: set OPENAI_BASE_URL or "
        "ModelServiceConfig::base_url");
  }
  // Connecting may take at most 30 seconds and no longer than the whole timeout: 120000 ms gives
  // 30000, 5000 ms gives 5000. Redirects aren't followed, so a 3xx answer ends in the status check
  // below, and the Authorization header isn't carried on to another address.
  utils::HttpRequest req{
      .method = "POST",
      .url = base + "/chat/completions",
      .headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}},
      .body = json_compact(request),
      .timeout = timeout_,
      .connect_timeout = std::min(timeout_, std::chrono::milliseconds(30000)),
      .follow_redirects = false,
      .decode_content = true,
      .max_body_bytes = kMaxChatAnswerBytes,
  };
  if (!api_key_.empty()) req.headers.emplace_back("Authorization", "Bearer " + api_key_);

  utils::HttpResponse response;
  try {
    // A timeout gets its own error type, so callers can tell it from an unreachable service.
    response = impl_->session.request(req);
  } catch (const utils::HttpTimeoutError&) {
    throw ModelTimeoutError("model service request timed out after " +
                            std::to_string(timeout_.count()) + " ms");
  } catch (const utils::HttpError& e) {
    throw ModelServiceError(
        without_key("model service unreachable: " + std::string(e.what()), api_key_));
  }

  // Checked before parsing: a body cut off at the limit would otherwise be reported as broken
  // JSON.
  if (response.body_too_large) {
    throw ModelServiceError("model service answer is larger than " +
                                std::to_string(kMaxChatAnswerBytes) + " bytes; reading stopped",
                            response.status);
  }
  // Parsed before the status is judged, because an error body often carries the service's own
  // message. One that isn't JSON is quoted as raw text.
  const std::optional<Json> body = try_parse_json(response.body);
  if (response.status < 200 || response.status >= 300) {
    const std::string message = service_message(body.value_or(nullptr), response.body);
    throw ModelServiceError(
        without_key("model service error " + std::to_string(response.status) + ": " + message,
                    api_key_),
        response.status);
  }
  if (!body) {
    throw ModelServiceError(without_key("model service answered with a body that is not JSON: " +
                                            cut_chars(sanitize_utf8(response.body), kMessageChars),
                                        api_key_),
                            response.status);
  }
  // A success status can still come with an error body; service_message then picks out its message
  // in place of the whole text.
  if (!body->is_object() || !body->contains("choices")) {
    throw ModelServiceError(without_key("model service reply has no choices: " +
                                            service_message(*body, json_compact(*body)),
                                        api_key_),
                            response.status);
  }
  if (first_choice_message(*body) == nullptr) {
    throw ModelServiceError(
        without_key("model service reply is not a chat completion (no message in a first "
                    "choice): " +
                        cut_chars(sanitize_utf8(json_compact(*body)), kMessageChars),
                    api_key_),
        response.status);
  }
  return *body;
}

// ---------------------------------------------------------------------------------------------

BaseLLM::BaseLLM(std::string api_key, std::string api_base)
    : config_{.base_url = std::move(api_base),
              .api_key = std::move(api_key),
              .model = env_text("OPENAI_MODEL")} {}

BaseLLM::BaseLLM(ModelServiceConfig config) : config_(std::move(config)) {}

void BaseLLM::require_service() const {
  if (config_.base_url.empty()) {
    throw ValueError(
        "model service base address is not set: set OPENAI_BASE_URL or "
        "ModelServiceConfig::base_url");
  }
  if (config_.model.empty()) {
    throw ValueError(
        "model name is not set: set OPENAI_MODEL, ModelServiceConfig::model or "
        "ModelSettings::extra_model_name");
  }
}

// Logs messages and options in full, but leaves the API key out.
void BaseLLM::trace(const char* tag, const Json& messages, const Json& options) const {
  const auto& log = logging::get_logger();
  log.debug(std::string(tag) + " model=" + config_.model + ", base=" + config_.base_url);
  log.debug("messages:\n " + text_form(messages));
  log.debug("kwargs:\n " + text_form(options.is_null() ? Json::object() : options));
}

// Splits the options in two: four names get special treatment and the rest pass into the body
// unchanged. A tool_choice travels only with tools, so an empty tools list with tool_choice "auto"
// sends neither.
Json BaseLLM::request_body(const Json& messages, const Json& options) const {
  Json opts = options_map(options);
  Json tools = nullptr;
  Json tool_choice = nullptr;
  Json json_mode = false;
  Json thinking_mode = nullptr;
  Json request_options = Json::object();
  for (const auto& [key, value] : opts.items()) {
    if (key == "tools") {
      tools = value;
    } else if (key == "tool_choice") {
      tool_choice = value;
    } else if (key == "json_mode") {
      json_mode = value;
    } else if (key == "thinking_mode") {
      thinking_mode = value;
    } else {
      request_options[key] = value;
    }
  }
  if (truthy(tools)) {
    request_options["tools"] = tools;
    if (truthy(tool_choice)) request_options["tool_choice"] = tool_choice;
  }
  // Set after the pass-through options, so a truthy json_mode replaces a response_format given by
  // the caller.
  if (truthy(json_mode)) request_options["response_format"] = {{"type", "json_object"}};
  if (truthy(thinking_mode)) request_options["thinking"] = thinking_mode;
  // Refused because the copy loop below would silently overwrite the configured model.
  if (request_options.contains("model")) {
    throw TypeError("chat() got multiple values for keyword argument 'model'");
  }

  Json body = Json::object();
  body["messages"] = messages;
  body["model"] = config_.model;
  for (auto& [key, value] : request_options.items()) body[key] = std::move(value);
  return body;
}

std::int64_t BaseLLM::get_usage(const Json& response) const {
  return _read_usage_total(value_or(response, "usage", nullptr));
}

// Prefers the service's own total and adds up the parts only when that is missing, zero or
// unreadable: prompt 120 and completion 30 give 150. A counter that can't be read as a number
// counts as 0, so odd usage data doesn't fail a finished call.
std::int64_t BaseLLM::_read_usage_total(const Json& usage) const {
  if (!truthy(usage)) return 0;
  auto counter = [&](const char* name) -> std::int64_t {
    if (!usage.is_object()) return 0;
    const Json value = value_or(usage, name, 0);
    if (!truthy(value)) return 0;
    try {
      return to_int(value);
    } catch (const std::exception&) {
      return 0;
    }
  };
  const std::int64_t total = counter("total_tokens");
  if (total != 0) return total;
  return counter("prompt_tokens") + counter("completion_tokens");
}

// ---------------------------------------------------------------------------------------------

namespace {

// Drops null members of objects at any depth but keeps null array items, so positions don't shift:
// {"a": null, "b": [null, 1]} becomes {"b": [null, 1]}.
Json without_nulls(const Json& value) {
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, member] : value.items()) {
      if (!member.is_null()) out[key] = without_nulls(member);
    }
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value) out.push_back(without_nulls(item));
    return out;
  }
  return value;
}

}  // namespace

// The pointer looks into the given answer, so it is valid only while that answer lives unchanged.
// Null means some step towards the first choice's message is missing or of the wrong kind.
const Json* first_choice_message(const Json& answer) {
  if (!answer.is_object()) return nullptr;
  const auto choices = answer.find("choices");
  if (choices == answer.end() || !choices->is_array() || choices->empty()) return nullptr;
  const Json& first = choices->front();
  if (!first.is_object()) return nullptr;
  const auto message = first.find("message");
  if (message == first.end() || !message->is_object()) return nullptr;
  return &*message;
}

std::optional<Json> reply_message(const Json& reply) {
  if (reply.is_string()) {
    const auto& text = reply.get_ref<const std::string&>();
    // A cheap test before parsing: ordinary prose is turned away here. The opening {" without a
    // space matches the compact text that answer_text writes for a map.
    if (!text.starts_with("{\"") || text.find("\"choices\"") == std::string::npos) {
      return std::nullopt;
    }
    const std::optional<Json> answer = try_parse_json(text);
    if (!answer) return std::nullopt;
    const Json* message = first_choice_message(*answer);
    if (message == nullptr) return std::nullopt;
    // The JSON text leaves null members out: a message without content had a null one.
    Json restored = *message;
    if (!restored.contains("content")) restored["content"] = nullptr;
    return restored;
  }
  const Json* message = first_choice_message(reply);
  return message != nullptr ? std::optional<Json>(*message) : std::nullopt;
}

// Counterpart of reply_message: a map is written as compact JSON without its null members, and
// reply_message later puts a missing content back as null.
std::string answer_text(const Json& answer) {
  if (answer.is_string()) return answer.get<std::string>();
  if (answer.is_object()) return json_compact(without_nulls(answer));
  return text_form(answer);
}

std::string reply_text(const Json& reply) {
  if (const Json* message = first_choice_message(reply)) {
    const auto content = message->find("content");
    if (content != message->end() && content->is_string()) return content->get<std::string>();
  }
  // Reached by plain text and also by a message whose content is null or not a string; in that
  // last case the whole reply is rendered, not just the message.
  return text_form(reply);
}

}  // namespace gleanstack::llm
