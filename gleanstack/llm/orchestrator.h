// The model planner. Its agent loop lets the model call the registered operations as tools
// against the live page, turn after turn, until it answers with a plan document (planning
// mode) or a final message (execution mode); its one-call planning turns one model answer into
// a list of steps.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "gleanstack/actions/registry.h"
#include "gleanstack/config/model_settings.h"
#include "gleanstack/core/json.h"
#include "gleanstack/crawler/planner.h"
#include "gleanstack/llm/chat_base.h"
#include "gleanstack/llm/plan_config.h"
#include "gleanstack/llm/views.h"

namespace gleanstack::llm {

// Turns per agent run.
inline constexpr int kAgentMaxTurns = 15;
// In planning mode a turn above this one that calls no tool gives up.
inline constexpr int kPlanningGiveUpAfterTurn = 12;
// Characters of one tool result shown to the model; the rest is cut, and the cut marked.
inline constexpr std::size_t kToolResultChars = 65536;

class Orchestrator : public crawler::AgentPlanner {
 public:
  // Builds the chat backend for `cfg` once, talking to `service` or, without one, to the
  // service that OPENAI_BASE_URL, OPENAI_API_KEY and OPENAI_MODEL name (its errors pass out),
  // then registers the agent tools into `registry` (a failure is logged as a warning).
  // `cfg`, `registry` and `opts` are held, not copied: later changes to them are seen. A null
  // `opts` gives default options.
  Orchestrator(std::shared_ptr<const config::ModelSettings> cfg,
               std::shared_ptr<actions::ActionRegistry> registry,
               std::shared_ptr<PlannerOptions> opts = nullptr,
               std::optional<ModelServiceConfig> service = std::nullopt);

  // One-call planning: one chat call without tools over the registered operations, the page
  // summary's HTML (first 1000 characters) and light DOM, and the goal; answers the model's
  // steps as maps {"name", "params"}. TypeError for a summary that is not a map; errors of the
  // chat call and of the step-plan parser pass out.
  Json plan(const Json& page_summary, const std::string& what);
  // Sets last_list_schema and last_detail_schema from the steps of a step plan.
  void _infer_schemas_from_steps(const Plan& plan);

  // The system prompts of the agent loop with the limits spliced in. The limits are integers
  // (other numbers are cut toward zero); anything else raises TypeError.
  std::string _build_planning_mode_prompt(const Json& page_limit, const Json& item_limit) const;
  std::string _build_execution_mode_prompt(const Json& page_limit, const Json& item_limit) const;

  // The agent loop (at most kAgentMaxTurns turns). `page_summary` must be a map or null
  // (TypeError otherwise); its "limits" ("page_limit" 5, "item_limit" 100) and
  // "dom_for_planning" are read. Answers, in planning mode, {"plan_config", "observations",
  // "scratchpad"}, {"plan_config": null, "observations", "error"} or {"plan_config",
  // "observations", "timeout": true}; in execution mode {"final": {"message"}, "observations",
  // "scratchpad"} or {"final": {}, "observations", "timeout": true, "scratchpad"}. Errors of
  // the chat call pass out; a failing tool call is an observation.
  crawler::AgentRunResult run_agent_with_tool_calls(const std::string& goal,
                                                    const crawler::CrawlerContext& ctx,
                                                    const Json& page_summary = nullptr,
                                                    bool planning_mode = true) override;

  // The per-turn reminder of planning mode: how often "selector_diagnose", "op_list_shallow"
  // and "op_paginate" were called, and the limits. TypeError unless `scratchpad` is a map,
  // `observations` a list and the limits numbers.
  std::string _build_progress_message_planning(const Json& scratchpad, const Json& observations,
                                               const Json& page_limit,
                                               const Json& item_limit) const;

  // The plan document in a model reply (the first ```json block, else the span from the first
  // "{" to the last "}", with // comments and trailing commas removed), or nullopt; never
  // raises on bad content (TypeError for a `text` that is not a text).
  std::optional<PlanConfig> _extract_plan_config_from_json(const Json& text) const;

  const config::ModelSettings& cfg() const;
  const std::shared_ptr<PlannerOptions>& opts() const { return opts_; }
  ChatModel& backend() const { return *backend_; }
  const std::shared_ptr<actions::ActionRegistry>& registry() const { return registry_; }

  // The schemas inferred by the last one-call planning; read by hosts.
  Json last_list_schema = Json{{"item_selector", "a"}};
  Json last_detail_schema = Json{{"fields", Json::object()}};

 private:
  // The registry, or AttributeError naming `what` when there is none.
  actions::ActionRegistry& require_registry(const char* what) const;
  // Runs one turn's tool calls: the run's observations get the records, and `messages` the
  // "[Tool Results] " message when the turn produced any.
  void execute_tool_calls(const Json& tool_calls, const crawler::CrawlerContext& ctx,
                          const std::shared_ptr<Json>& scratchpad, Json& observations,
                          Json& messages) const;

  std::shared_ptr<const config::ModelSettings> cfg_;
  std::shared_ptr<PlannerOptions> opts_;
  std::unique_ptr<ChatModel> backend_;
  std::shared_ptr<actions::ActionRegistry> registry_;
};

}  // namespace gleanstack::llm
