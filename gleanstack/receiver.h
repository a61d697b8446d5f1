// The task receiver: turns a request into the CrawlTask that the crawl service runs.
#pragma once

#include <future>
#include <memory>
#include <optional>
#include <string>

#include "gleanstack/types.h"

namespace gleanstack {

class Collector {
 public:
  // Answers a pending result that builds the task when it is run (get()): url, what and
  // where as given, and `options`, or new default CrawlOptions for this task when none.
  std::future<CrawlTask> collect(std::string url, std::string what,
                                 std::optional<std::string> where = std::nullopt,
                                 std::shared_ptr<CrawlOptions> options = nullptr) const;
};

}  // namespace gleanstack
