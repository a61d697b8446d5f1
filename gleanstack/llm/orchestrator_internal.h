// What the planner's source files share.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gleanstack/core/json.h"

namespace gleanstack::llm::detail {

// A chat message {"role", "content"}.
Json chat_message(const char* role, Json content);

// The entries a value yields when walked like a sequence: a list's items, a text's
// characters, a map's keys; TypeError for anything else.
std::vector<Json> sequence_entries(const Json& value);

// At most the first `n` entries of a list or characters of a text; TypeError for anything
// else (a map included).
std::vector<Json> first_entries(const Json& value, std::size_t n);

// map.get(key, fallback) as the loop reads its inputs: AttributeError when `map` is no map.
Json get_or(const Json& map, std::string_view key, Json fallback);

// The first choice's message of a chat reply that is a whole service answer: an answer map, or
// the JSON text of one, which the chat backend hands back for an answer without text and without
// tool calls. Nullopt for any other reply.
std::optional<Json> answer_message(const Json& reply);

// A copy of `value` in which cookie values, authorization headers, keys, tokens and passwords
// are replaced by "***", so that observations and log lines never show them.
Json mask_secrets(const Json& value);

}  // namespace gleanstack::llm::detail
