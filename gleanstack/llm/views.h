// The older plan format: a flat list of operation steps, read from a model's answer.
#pragma once

#include <string_view>
#include <vector>

#include "gleanstack/core/json.h"

namespace gleanstack::llm {

// One step: an operation name and its parameters, as the model wrote them (not checked).
struct PlanStep {
  Json name;
  Json params = Json::object();

  bool operator==(const PlanStep& other) const = default;
};

// A parsed step plan.
struct Plan {
  std::vector<PlanStep> steps;
  Json child_key = "child_pages";  // scratchpad key of the plan's child pages

  bool operator==(const Plan& other) const = default;
};

// The inside of the first fenced block (``` or ```json), or the text unchanged.
std::string _strip_code_fence(std::string_view text);
// The fenced part, trimmed, cut from its first "{" to its last "}" when both are there.
std::string _extract_json_blob(std::string_view text);

// Reads the answer's JSON object: one step per entry of "steps" ("name" required, "params"
// an empty map when missing) and "child_key". Strict: JsonDecodeError for text that is no
// JSON, AttributeError for a value that is no object, TypeError for "steps" or entries of the
// wrong kind, KeyError for an entry without "name"; TypeError for an answer that is no text.
Plan parse_plan(const Json& text);

// One map {"name", "params"} per step, in order (the parameters copied); child_key is not
// carried.
Json plan_to_steps_dict(const Plan& plan);

}  // namespace gleanstack::llm
