// The chat client for text conversations with the chat-completion service.
#pragma once

#include <string>

#include "gleanstack/llm/chat_base.h"

namespace gleanstack::llm {

class ProseModel : public BaseLLM {
 public:
  // The model name comes from OPENAI_MODEL.
  ProseModel(std::string api_key, std::string api_base);
  explicit ProseModel(ModelServiceConfig config);

  // The chat-completion client, made once and used by every chat call.
  ChatCompletionClient& client() { return client_; }

 protected:
  // One request; answers the reply text, or {"content", "tool_calls"} when the model called
  // tools, or the answer's JSON text (null members left out) when it holds neither.
  Json do_chat(const Json& messages, const Json& options) override;

 private:
  ChatCompletionClient client_;
};

// The reply of a text chat call made from a service answer.
Json read_prose_reply(const Json& answer);

}  // namespace gleanstack::llm
