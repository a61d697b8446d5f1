// The chat-client base: where the model service is, the chat interface every backend offers,
// the chat-completion client over HTTP and the base class of the chat clients.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "gleanstack/core/errors.h"
#include "gleanstack/core/json.h"

namespace gleanstack::llm {

// Where the OpenAI-compatible chat-completion service is and which model to ask.
struct ModelServiceConfig {
  std::string
      base_url;         // e.g. "https://api.example.com/v1"; requests go to {base}/chat/completions
  std::string api_key;  // sent as a bearer token; empty: no Authorization header
  std::string model;    // model name sent with each request
  std::chrono::milliseconds timeout{600000};  // one whole request

  // From OPENAI_BASE_URL, OPENAI_API_KEY and OPENAI_MODEL (unset variables stay empty).
  static ModelServiceConfig from_env();

  // The record's text form, with the key masked.
  std::string text_form() const;
};

// Largest service answer a chat client reads; a longer one is a ModelServiceError.
inline constexpr std::size_t kMaxChatAnswerBytes = std::size_t{16} << 20;

// The service answered with an error, with a body that is not JSON, with a reply that is not a
// chat completion (no choices list whose first entry holds a message) or with an answer past
// kMaxChatAnswerBytes, or could not be reached. The text carries the service's own message,
// never the key.
class ModelServiceError : public RuntimeError {
 public:
  ModelServiceError(const std::string& message, long status = 0)
      : RuntimeError(message), status_(status) {}
  // HTTP status of the answer; 0 when none arrived.
  long status() const { return status_; }

 private:
  long status_;
};

// The service did not answer within the request time-out.
class ModelTimeoutError : public TimeoutError {
 public:
  using TimeoutError::TimeoutError;
};

// A chat backend: answers a conversation.
class ChatModel {
 public:
  virtual ~ChatModel() = default;

  // `messages`: a list of {"role", "content"} maps. `options`: named options in the caller's
  // order (a map; null counts as none): "tools", "tool_choice", "json_mode", "thinking_mode"
  // steer the request, every other one is sent as a request member of the same name.
  // Answers the reply text, or, from clients that read tool calls, the map
  // {"content": text or null, "tool_calls": [...]} when the model called tools.
  Json chat(const Json& messages, const Json& options = Json::object()) {
    return do_chat(messages, options);
  }

 protected:
  virtual Json do_chat(const Json& messages, const Json& options) = 0;
};

// Sends chat-completion requests over one kept-alive connection (http and https only).
class ChatCompletionClient {
 public:
  ChatCompletionClient(std::string api_key, std::string base_url,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(600000));
  ~ChatCompletionClient();
  ChatCompletionClient(const ChatCompletionClient&) = delete;
  ChatCompletionClient& operator=(const ChatCompletionClient&) = delete;

  // POSTs `request` as JSON to {base}/chat/completions and answers the decoded answer, which
  // always holds "choices" with a message in its first entry. Throws ValueError when no base
  // address is set,
  // ModelServiceError, ModelTimeoutError, or Interrupted when an interrupt arrives meanwhile.
  Json create(const Json& request);

  const std::string& base_url() const { return base_url_; }

 private:
  struct Impl;
  std::string api_key_;
  std::string base_url_;
  std::chrono::milliseconds timeout_;
  std::unique_ptr<Impl> impl_;
};

// Base of the chat clients: keeps the service key, the base address and the model name.
class BaseLLM : public ChatModel {
 public:
  // The model name comes from OPENAI_MODEL.
  BaseLLM(std::string api_key, std::string api_base);
  explicit BaseLLM(ModelServiceConfig config);

  const std::string& api_key() const { return config_.api_key; }
  const std::string& api_base() const { return config_.base_url; }
  const std::string& model() const { return config_.model; }
  const ModelServiceConfig& config() const { return config_; }

  // Tokens a service answer used: its usage's "total_tokens" when not zero, else
  // "prompt_tokens" plus "completion_tokens"; odd or missing counters count 0.
  std::int64_t get_usage(const Json& response) const;
  std::int64_t _read_usage_total(const Json& usage) const;

 protected:
  // Throws ValueError naming the setting when the base address or the model name is missing.
  void require_service() const;
  // The three debug lines of a chat call, headed by `tag` ("[txt_llm]"); never the key.
  void trace(const char* tag, const Json& messages, const Json& options) const;
  // The request: "messages", "model", then the options as the control options make them.
  Json request_body(const Json& messages, const Json& options) const;

 private:
  ModelServiceConfig config_;
};

// Reading service answers and chat replies.

// choices[0].message of a service answer when it is a map, else nullptr.
const Json* first_choice_message(const Json& answer);

// choices[0].message of a chat reply that is a whole service answer: the answer itself, or the
// JSON text of one (what chat() replies when the answer's message has neither text nor tool
// calls), so that such a reply is never read as the model's own text. nullopt otherwise.
std::optional<Json> reply_message(const Json& reply);

// An answer as text: a text as it is, a map as its JSON text with null members left out,
// anything else as its text form.
std::string answer_text(const Json& answer);

// The text of a chat reply as the parsers read it: choices[0].message.content when that is a
// text, else the reply itself when it is a text, else its text form.
std::string reply_text(const Json& reply);

}  // namespace gleanstack::llm
