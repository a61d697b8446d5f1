// The model planner's agent loop as the crawl strategies reach it; the planner implements it.
#pragma once

#include <optional>
#include <string>

#include "gleanstack/core/json.h"
#include "gleanstack/llm/plan_config.h"

namespace gleanstack::crawler {

struct CrawlerContext;

// What the agent loop answers. `data` is its answer map with the keys the loop writes
// ("final", "observations", "timeout", "scratchpad", "error", and in planning mode
// "plan_config" as the plan's document form or null); `plan_config` is the plan record.
struct AgentRunResult {
  Json data = Json::object();
  std::optional<llm::PlanConfig> plan_config;
};

// The model planner's agent loop; the planner (Orchestrator) implements it.
class AgentPlanner {
 public:
  virtual ~AgentPlanner() = default;
  // Converses with the model, which calls the exposed operations against the page open in
  // ctx's fetcher; planning mode ends with a plan, execution mode with a final message.
  virtual AgentRunResult run_agent_with_tool_calls(const std::string& goal,
                                                   const CrawlerContext& ctx,
                                                   const Json& page_summary = nullptr,
                                                   bool planning_mode = true) = 0;
};

}  // namespace gleanstack::crawler
