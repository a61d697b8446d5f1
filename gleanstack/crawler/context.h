// What every crawl strategy is given and answers: the crawl context, the crawl result and the
// task as it arrives (finished or pending).
#pragma once

#include <future>
#include <memory>
#include <variant>

#include "gleanstack/core/json.h"
#include "gleanstack/crawler/planner.h"
#include "gleanstack/types.h"

namespace gleanstack::actions {
class ActionRegistry;
class ActionExecutor;
}  // namespace gleanstack::actions

namespace gleanstack::browser {
class PageFetcher;
class BrowserNavigator;
}  // namespace gleanstack::browser

namespace gleanstack::llm {
class PlanConfigCache;
}

namespace gleanstack::crawler {

class SingleUserArchive;

// What every strategy run is given. Built and kept by the host; the service changes nothing.
struct CrawlerContext {
  std::shared_ptr<browser::PageFetcher> fetcher;              // opens pages, holds the driver
  std::shared_ptr<browser::BrowserNavigator> navigator;       // carried; read by no strategy here
  std::shared_ptr<actions::ActionRegistry> registry;          // the operations plans may name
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

}  // namespace gleanstack::crawler
