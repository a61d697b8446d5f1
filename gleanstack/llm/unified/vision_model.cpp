/*
 * Sends conversations with images to the chat-completion service. do_chat normalises the images
 * first, then traces and sends that same normalised list, and answers with the first message's
 * text or, failing that, the whole answer as text.
 */
#include "gleanstack/llm/unified/vision_model.h"

#include <utility>

#include "gleanstack/core/values.h"
#include "gleanstack/logging/manager.h"
#include "gleanstack/utils/image.h"

namespace gleanstack::llm {

VisionModel::VisionModel(std::string api_key, std::string api_base)
    : BaseLLM(std::move(api_key), std::move(api_base)),
      client_(this->api_key(), this->api_base(), config().timeout) {}

VisionModel::VisionModel(ModelServiceConfig config)
    : BaseLLM(std::move(config)), client_(api_key(), api_base(), this->config().timeout) {}

Json VisionModel::do_chat(const Json& messages, const Json& options) {
  require_list(messages, "messages");
  require_service();
  const Json normalised = utils::_normalize_images_in_messages(messages, &logging::get_logger());
  trace("[muti_llm]", normalised, options);
  const Json answer = client_.create(request_body(normalised, options));
  if (const Json* message = first_choice_message(answer)) {
    const Json content = value_or(*message, "content", nullptr);
    // Tool calls get no form of their own here, unlike in read_prose_reply: a message with null
    // content is answered through answer_text.
    if (content.is_string()) return content;
  }
  return answer_text(answer);
}

}  // namespace gleanstack::llm
