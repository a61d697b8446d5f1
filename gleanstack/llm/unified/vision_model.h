// The chat client for conversations whose messages carry images.
#pragma once

#include <string>

#include "gleanstack/llm/chat_base.h"

namespace gleanstack::llm {

class VisionModel : public BaseLLM {
 public:
  // The model name comes from OPENAI_MODEL.
  VisionModel(std::string api_key, std::string api_base);
  explicit VisionModel(ModelServiceConfig config);

  // The chat-completion client, made once and used by every chat call.
  ChatCompletionClient& client() { return client_; }

 protected:
  // Sends every web image as a PNG data address (dropping those that cannot be fetched or
  // converted), then one request; answers the first message's text, else the answer's JSON
  // text (null members left out).
  Json do_chat(const Json& messages, const Json& options) override;

 private:
  ChatCompletionClient client_;
};

}  // namespace gleanstack::llm
