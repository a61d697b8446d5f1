// The crawl strategy interface and the entry through which a strategies package exports its
// strategy classes to the crawl service.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "gleanstack/crawler/context.h"

namespace gleanstack::crawler {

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

}  // namespace gleanstack::crawler
