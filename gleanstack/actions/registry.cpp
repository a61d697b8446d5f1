/*
 * Keeps operation specs in one vector and finds them by a linear search on the name, so
 * registration order is also the order of the tool list given to the model.
 */
#include "gleanstack/actions/registry.h"

#include "gleanstack/core/errors.h"

namespace gleanstack::actions {

void ActionRegistry::register_spec(ActionSpec spec) {
  for (auto& existing : specs_) {
    if (existing.name == spec.name) {
      existing = std::move(spec);
      return;
    }
  }
  specs_.push_back(std::move(spec));
}

void ActionRegistry::register_all(const std::vector<ActionSpec>& specs) {
  for (const auto& spec : specs) register_spec(spec);
}

// The reference points into specs_: registering another spec may move the storage, and registering
// the same name overwrites the object.
const ActionSpec& ActionRegistry::get(const std::string& name) const {
  for (const auto& spec : specs_) {
    if (spec.name == name) return spec;
  }
  throw KeyError("Action not found: " + name);
}

bool ActionRegistry::contains(const std::string& name) const {
  for (const auto& spec : specs_) {
    if (spec.name == name) return true;
  }
  return false;
}

Json ActionRegistry::to_openai_tools() const {
  Json tools = Json::array();
  for (const auto& spec : specs_) {
    // A hidden spec is left out here but can still be fetched with get().
    if (!spec.expose_to_llm) continue;
    tools.push_back({{"type", "function"},
                     {"function",
                      {{"name", spec.name},
                       {"description", spec.description},
                       {"parameters", params_json_schema(spec.params_schema)}}}});
  }
  return tools;
}

}  // namespace gleanstack::actions
