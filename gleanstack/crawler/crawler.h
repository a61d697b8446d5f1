// The crawl service: the strategy registry, the service that runs a strategy by name, and the
// default plan-then-execute strategy "cod_detail". The records and interfaces that strategies
// and the planner share are in context.h, strategy.h and planner.h.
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
#include "gleanstack/crawler/context.h"
#include "gleanstack/crawler/planner.h"
#include "gleanstack/crawler/strategy.h"
#include "gleanstack/llm/plan_config.h"
#include "gleanstack/llm/recipe_store.h"
#include "gleanstack/types.h"

namespace gleanstack::crawler {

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

  // `render_wait_seconds`: the render wait after each open of the start page.
  explicit CODDetailCrawler(std::int64_t render_wait_seconds = 3)
      : render_wait_seconds_(render_wait_seconds) {}
  std::int64_t render_wait_seconds() const { return render_wait_seconds_; }

  CrawlerResult run(TaskInput task, std::int64_t page_limit, std::int64_t item_limit,
                    const CrawlerContext& ctx) override;

  // A run's plan and the schemas derived from it.
  struct Planning {
    llm::PlanConfig plan;
    Json list_schema;         // {"item_selector", "fields"}
    Json detail_schema;       // {"fields": {}}
    bool from_cache = false;  // the plan was taken from the plan cache
    bool fallback = false;    // a fallback plan: its item limit is this run's, not the site's
  };

  // The plan of one run: the cached plan of the task's host, the planner's plan, or a
  // fallback plan. A cached or planned plan that fails check_plan is logged and counts as no
  // plan (a cached one is also removed from the cache). Nothing is saved here: run() caches
  // a plan once it has collected records, a fallback plan without its item limit. `html`
  // must be text and `planning_state` a map or null (TypeError otherwise).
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
  // The render wait after each open of the start page (render_wait_seconds).
  virtual void post_open_wait(const CrawlerContext& ctx) const;

 private:
  // The run after planning: second open, rounds, records, the first record's DOM, close.
  CrawlerResult execute_plan(const CrawlTask& task, const Planning& planning,
                             const TreeCapture& first, std::int64_t page_limit,
                             std::int64_t item_limit, const CrawlerContext& ctx) const;

  std::int64_t render_wait_seconds_;
};

// What keeps a plan from running as the default strategy runs plans, one text per problem;
// empty when there is none. Checked: the strategy type is "list_only" or "list_detail"; the
// steps the run sends (the list step, the detail step in list-detail mode, the pagination step
// when enabled) name operations of `registry` (not checked when it is null); and the fields the
// run reads have the kinds of the plan record: texts for keys, selectors and operators,
// integers for limits, booleans for switches, maps for step parameters and scratch_keys.
std::vector<std::string> check_plan(const llm::PlanConfig& plan,
                                    const actions::ActionRegistry* registry);

// Removes duplicate map entries, keeping the first of each key in order: the first truthy
// field of `key_fields` ("field:value"), else the map's JSON text with sorted keys. Entries
// that are not maps are kept. An empty or false `items` comes back as it is.
Json dedupe_items(const Json& items,
                  const std::vector<std::string>& key_fields = {"url", "link", "href"});

// The parameter map of a pagination step for the plan's pagination part: "mode" first, then
// the part's own params, which win over the typed selector and tuning fields.
Json build_paginate_step_params(const llm::PlanConfig& plan_config);

}  // namespace gleanstack::crawler
