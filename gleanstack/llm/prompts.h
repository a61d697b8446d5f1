// The prompts of the one-call planner: a system prompt that presents the registered operations
// and asks for a step plan, and the user prompt that carries the goal and the page.
#pragma once

#include <string>
#include <vector>

#include "gleanstack/actions/base.h"

namespace gleanstack::llm {

// The system prompt: the operations offered to the model (name, description, parameters), the
// answer form (one JSON object {"steps": [{"name": <an operation above>, "params": {...}}]})
// and, when not empty, the host's extra constraints.
std::string render_system_prompt_dynamic_zh(const std::vector<actions::ActionSpec>& specs,
                                            const std::string& extra_system_note);

// What the user prompt carries; empty parts are left out.
struct PlannerUserPrompt {
  std::string what;               // the collection goal
  std::string html_snippet;       // a cut of the page's HTML
  std::string dom_excerpt;        // the page's DOM digest
  std::string hint_selector;      // item selector hint
  std::string require_substring;  // text the item links must contain
};

std::string render_planner_user_prompt_zh(const PlannerUserPrompt& prompt);

}  // namespace gleanstack::llm
