// Operations by name.
#pragma once

#include <string>
#include <vector>

#include "gleanstack/actions/base.h"

namespace gleanstack::actions {

class ActionRegistry {
 public:
  // Stores the spec under its name; a name registered again is replaced in place.
  void register_spec(ActionSpec spec);
  void register_all(const std::vector<ActionSpec>& specs);

  // The spec registered under `name` (hidden ones included); KeyError when there is none.
  const ActionSpec& get(const std::string& name) const;
  bool contains(const std::string& name) const;

  // Every registered spec, in the order of first registration.
  const std::vector<ActionSpec>& list() const { return specs_; }

  // Function tools of the chat-completions protocol, one per spec exposed to the model.
  Json to_openai_tools() const;

 private:
  std::vector<ActionSpec> specs_;
};

}  // namespace gleanstack::actions
