/*
 * Completes the service record first, then checks the family, then moves the record into the chat
 * client the caller will own.
 */
#include "gleanstack/llm/model_backend.h"

#include <utility>

#include "gleanstack/core/values.h"
#include "gleanstack/llm/unified/prose_model.h"

namespace gleanstack::llm {

std::unique_ptr<ChatModel> build_backend(const ModelSettings& settings,
                                         std::optional<ModelServiceConfig> service) {
  ModelServiceConfig config = service ? std::move(*service) : ModelServiceConfig::from_env();
  // An empty name counts as unset, so the model name already in the service record stays.
  if (settings.extra_model_name && !settings.extra_model_name->empty()) {
    config.model = *settings.extra_model_name;
  }
  if (settings.model_family != "text") {
    throw ValueError("unknown model_family: " + quoted_text(settings.model_family));
  }
  return std::make_unique<ProseModel>(std::move(config));
}

}  // namespace gleanstack::llm
