// Runs step lists through the registry.
#pragma once

#include <memory>

#include "gleanstack/actions/base.h"
#include "gleanstack/actions/registry.h"

namespace gleanstack::actions {

class ActionExecutor {
 public:
  explicit ActionExecutor(std::shared_ptr<const ActionRegistry> registry);

  // Runs each step {"name", "params"} in order on `ctx` and answers one report per step:
  // {"name", "ok", "cost_ms", "result"} or, when the step failed, {"name", "ok": false,
  // "cost_ms", "error"}. A failed step does not stop the later ones; an interruption does.
  Json execute(const Json& steps, ExecContext& ctx) const;

  const std::shared_ptr<const ActionRegistry>& registry() const { return registry_; }

 private:
  std::shared_ptr<const ActionRegistry> registry_;
};

}  // namespace gleanstack::actions
