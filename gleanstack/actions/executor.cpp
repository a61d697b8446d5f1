/*
 * Runs a list of steps one after another: each step's name is looked up in the registry, its
 * handler is called on the shared context, and the outcome becomes one report. An exception's text
 * goes into that report, so the list carries on after a failed step.
 */
#include "gleanstack/actions/executor.h"

#include <chrono>

#include "gleanstack/core/errors.h"
#include "gleanstack/logging/manager.h"

namespace gleanstack::actions {
namespace {

}  // namespace

ActionExecutor::ActionExecutor(std::shared_ptr<const ActionRegistry> registry)
    : registry_(std::move(registry)) {
  if (!registry_) throw ValueError("ActionExecutor needs a registry");
}

Json ActionExecutor::execute(const Json& steps, ExecContext& ctx) const {
  Json reports = Json::array();
  if (!steps.is_array()) return reports;
  for (const Json& step : steps) {
    // A malformed step is not skipped: it goes on with an empty name, so that report i still
    // belongs to step i.
    const std::string name =
        step.is_object() && step.contains("name") && step["name"].is_string()
            ? step["name"].get<std::string>()
            : std::string();
    const Json params = step.is_object() && step.contains("params") ? step["params"] : Json::object();
    const auto started = std::chrono::steady_clock::now();
    auto cost_ms = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                   started)
          .count();
    };
    // The lookup is inside the try as well, so a name the registry throws on costs only its own
    // step. What does not derive from std::exception leaves execute, and the reports gathered so
    // far go with it.
    try {
      const ActionSpec& spec = registry_->get(name);
      Json result = spec.handler(ctx, params);
      reports.push_back({{"name", name}, {"ok", true}, {"cost_ms", cost_ms()}, {"result", result}});
    } catch (const std::exception& e) {
      logging::get_logger().error("[ActionExecutor] step failed name=" + name + " error=" + e.what());
      reports.push_back({{"name", name}, {"ok", false}, {"cost_ms", cost_ms()}, {"error", e.what()}});
    }
  }
  return reports;
}

}  // namespace gleanstack::actions
