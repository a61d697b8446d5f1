// The model backend: a chat backend made from model settings.
#pragma once

#include <memory>
#include <optional>

#include "gleanstack/config/model_settings.h"
#include "gleanstack/llm/chat_base.h"

namespace gleanstack::llm {

using config::ModelSettings;

// A chat backend for `settings`, talking to the service that `service` names, or, when none is
// given, to the one that OPENAI_BASE_URL, OPENAI_API_KEY and OPENAI_MODEL name. A set
// `extra_model_name` replaces the model name. The family "text" gets a ProseModel; any other
// family is a ValueError. A missing base address or model name fails the first request.
std::unique_ptr<ChatModel> build_backend(const ModelSettings& settings,
                                         std::optional<ModelServiceConfig> service = std::nullopt);

}  // namespace gleanstack::llm
