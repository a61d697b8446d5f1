// The crawl service: crawl records, the strategy interface and registry, the service that
// runs a strategy by name, and the default plan-then-execute strategy "cod_detail".
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "gleanstack/actions/base.h"
#include "gleanstack/actions/executor.h"
#include "gleanstack/actions/registry.h"
#include "gleanstack/browser/base.h"
#include "gleanstack/core/json.h"
#include "gleanstack/llm/plan_config.h"
#include "gleanstack/llm/recipe_store.h"
#include "gleanstack/types.h"

namespace gleanstack::browser {
class BrowserNavigator;
}

namespace gleanstack::crawler {

class SingleUserArchive;
struct CrawlerContext;

// ---- the planner's agent loop, as the strategies reach it ----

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

// ---- records ----

// What every strategy run is given. Built and kept by the host; the service changes nothing.
struct CrawlerContext {
  std::shared_ptr<browser::PageFetcher> fetcher;              // opens pages, holds the driver
  std::shared_ptr<browser::BrowserNavigator> navigator;       // carried; read by no strategy here
  std::shared_ptr<actions::ActionRegistry> registry;          // carried; read by no strategy here
  std::shared_ptr<actions::ActionExecutor> executor;          // runs the plan's steps
  std::shared_ptr<AgentPlanner> orchestrator = nullptr;       // the model planner, or none
  std::shared_ptr<SingleUserArchive> user_archive = nullptr;  // login archive, carried
  std::shared_ptr<llm::PlanConfigCache> recipe_store = nullptr;  // per-host plan cache, or none
  bool force_plan_refresh = false;  // drop the stored plan of the start page before planning
  bool use_llm_planner = true;      // false turns model planning off for every run
};

// The normalised output of every strategy.
struct CrawlerResult {
  TreeCapture first = Json::object();  // snapshot of the start page
  Json pages = Json::array();          // the collected records
  Json plan = nullptr;                 // the plan document followed, or null
  Json report = nullptr;               // what the strategy reports (list, map or null)
  Json extras = Json::object();        // per-strategy additions
};

// A crawl task as a strategy receives it: finished, or still pending (Collector::collect).
using TaskInput = std::variant<CrawlTask, std::future<CrawlTask>, std::shared_future<CrawlTask>>;

// The task itself, or the outcome of running a pending task to completion (its failure
// propagates). A pending result that was already taken raises RuntimeError.
CrawlTask await_if_coroutine(TaskInput task);

// ---- strategies ----

// A crawl strategy, registered and selected by its name.
class CrawlerStrategy {
 public:
  virtual ~CrawlerStrategy() = default;
  // The registry key.
  virtual std::string name() const = 0;
  // Crawls `task` under the page and item limits with the shared context.
  virtual CrawlerResult run(TaskInput task, std::int64_t page_limit, std::int64_t item_limit,
                            const CrawlerContext& ctx) = 0;
};

// Named strategy instances, ordered by first registration.
class CrawlerRegistry {
 public:
  // Stores the instance under its name; a taken name is replaced in its place.
  void register_strategy(std::shared_ptr<CrawlerStrategy> strategy);
  // The instance registered under `name`; LookupError "Crawler strategy not found: <name>".
  std::shared_ptr<CrawlerStrategy> get(const std::string& name) const;
  // The registered names in order of first registration.
  std::vector<std::string> list() const;

 private:
  std::vector<std::pair<std::string, std::shared_ptr<CrawlerStrategy>>> strategies_;
};

// ---- the strategies package's export list ----

// One exported strategy class: its name and a factory that builds it without arguments.
struct StrategyExport {
  const char* entry;                              // class name
  std::shared_ptr<CrawlerStrategy> (*factory)();  // null: the entry names nothing
};

// The export list, in registration order.
struct StrategyExportList {
  const StrategyExport* entries;
  std::size_t count;
};

// The C-linkage entry a strategies package defines:
//   extern "C" const StrategyExportList* gleanstack_strategies_all();
// A package without it exports nothing.
inline constexpr const char* kStrategiesEntryPoint = "gleanstack_strategies_all";
using StrategiesEntryFn = const StrategyExportList* (*)();

// ---- the service ----

class CrawlerService {
 public:
  // Fills the registry (a new one when none is given) with "cod_detail" unless it holds that
  // name, then registers the strategies that the strategies package exports.
  explicit CrawlerService(CrawlerContext ctx,
                          std::shared_ptr<CrawlerRegistry> strategy_registry = nullptr);
  // As above, with the strategies package loaded from `strategies_package`.
  CrawlerService(CrawlerContext ctx, std::shared_ptr<CrawlerRegistry> strategy_registry,
                 const std::filesystem::path& strategies_package);

  // Runs the named strategy on the task and answers its result unchanged. An unknown name
  // raises LookupError before anything is logged.
  CrawlerResult run(const std::string& strategy, TaskInput task, std::int64_t page_limit = 5,
                    std::int64_t item_limit = 100);

  // libgleanstack_strategies.so beside the library that holds the crawl service.
  static std::filesystem::path default_strategies_package();

  CrawlerContext ctx;
  std::shared_ptr<CrawlerRegistry> registry;

 private:
  void register_business_strategies(const std::filesystem::path& package);
};

// ---- the default strategy ----

// Plans once per site (plan cache, planner agent or a fallback plan), then executes the plan
// in list-only or list-detail rounds through the executor.
class CODDetailCrawler : public CrawlerStrategy {
 public:
  static constexpr std::string_view kName = "cod_detail";
  std::string name() const override { return std::string(kName); }

  CrawlerResult run(TaskInput task, std::int64_t page_limit, std::int64_t item_limit,
                    const CrawlerContext& ctx) override;

  // A run's plan and the schemas derived from it.
  struct Planning {
    llm::PlanConfig plan;
    Json list_schema;    // {"item_selector", "fields"}
    Json detail_schema;  // {"fields": {}}
  };

  // The plan of one run: the cached plan of the task's host, the planner's plan, or a
  // fallback plan; every plan not taken from the cache is saved to it. `html` must be text
  // and `planning_state` a map or null (TypeError otherwise).
  Planning plan_from_html(const Json& html, const CrawlTask& task, const CrawlerContext& ctx,
                          std::int64_t page_limit, std::int64_t item_limit,
                          const Json& planning_state = nullptr) const;

  // The list and detail schemas of a plan.
  static std::pair<Json, Json> schemas_from_plan(const llm::PlanConfig& plan);

  // List rounds with de-duplication and pagination between them; answers every report entry.
  Json execute_list_only(const llm::PlanConfig& plan_config, std::int64_t page_limit,
                         std::int64_t item_limit, const CrawlerContext& ctx,
                         actions::ExecContext& exec_ctx) const;

  // List rounds with pagination between them, then one detail step; answers every report
  // entry.
  Json execute_list_detail(const llm::PlanConfig& plan_config, std::int64_t page_limit,
                           std::int64_t item_limit, const CrawlerContext& ctx,
                           actions::ExecContext& exec_ctx) const;

 protected:
  // The render wait after each open of the start page: 3 seconds.
  virtual void post_open_wait(const CrawlerContext& ctx) const;
};

// Removes duplicate map entries, keeping the first of each key in order: the first truthy
// field of `key_fields` ("field:value"), else the map's JSON text with sorted keys. Entries
// that are not maps are kept. An empty or false `items` comes back as it is.
Json dedupe_items(const Json& items,
                  const std::vector<std::string>& key_fields = {"url", "link", "href"});

// The parameter map of a pagination step for the plan's pagination part: "mode" first, then
// the part's own params, which win over the typed selector and tuning fields.
Json build_paginate_step_params(const llm::PlanConfig& plan_config);

}  // namespace gleanstack::crawler
