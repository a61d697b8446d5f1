// The model-based rule generator: asks the chat model for a rule table (the "fields" map that
// MarkupReader applies, and "fallback" regular-expression rules) for one page.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "gleanstack/config/model_settings.h"
#include "gleanstack/core/json.h"
#include "gleanstack/llm/chat_base.h"

namespace gleanstack::parser {

namespace rule_drafter {

// The system prompt: what the model is and the JSON shape it must answer with.
extern const std::string_view SYSTEM_ZH;
// The user prompt, with the fields {what}, {dom_excerpt}, {html_snippet}, {hint_selector} and
// {require_substring}.
extern const std::string_view USER_TMPL_ZH;

// The inside of the first ```-fenced block of `s` (an optional lower-case json tag dropped), or
// `s` unchanged when it holds none.
std::string _strip_fence(std::string_view s);

// A digest of a light DOM map ("title", "url", "nodes" with "selector"/"tag" and "text"): a
// header line, then one line per node with text, at most `max_nodes` of them. The empty text
// for an empty map or one that cannot be read. `dom_state` must be a map (TypeError).
std::string _dom_excerpt_from_state(const Json& dom_state, std::int64_t max_nodes = 80);

}  // namespace rule_drafter

// Hints of a generate call; every one is optional.
struct RuleHints {
  std::string hint_selector;        // selector of the list items
  std::string require_substring;    // a text that item addresses must contain
  Json dom_for_planning = nullptr;  // light DOM map of the page, or null
};

class LlmRuleGenerator {
 public:
  // Without `cfg`: family "text", temperature 0.0, max_tokens 1200, other values at their
  // defaults. The backend is built here, for `service` or, without one, for the service the
  // environment names; its errors leave the constructor.
  explicit LlmRuleGenerator(std::optional<config::ModelSettings> cfg = std::nullopt,
                            std::optional<llm::ModelServiceConfig> service = std::nullopt);

  // One request with the page's first 20000 characters, the goal and the hints. Answers the
  // model's JSON object as decoded when it holds "fields", otherwise
  // {"fields": {}, "fallback": []}. Errors of the model call leave; `dom_for_planning` that is
  // neither a map nor null raises TypeError before anything is sent.
  Json generate(std::string_view html, std::string_view what, const RuleHints& hints = {}) const;

  const config::ModelSettings& cfg() const { return cfg_; }
  llm::ChatModel& backend() const { return *backend_; }

 private:
  config::ModelSettings cfg_;
  std::unique_ptr<llm::ChatModel> backend_;
};

}  // namespace gleanstack::parser
