// The agent strategy "scheme_runner": the planner's agent loop collects through its tool calls.
#pragma once

#include <string>
#include <string_view>

#include "gleanstack/crawler/strategy.h"

namespace gleanstack::crawler {

class SchemeRunnerCrawler : public CrawlerStrategy {
 public:
  static constexpr std::string_view kName = "scheme_runner";
  std::string name() const override { return std::string(kName); }

  // Opens the start page, runs the agent loop in execution mode with a goal that carries the
  // limits, and answers the records the agent left in its scratchpad (the start page itself
  // when it left none). Takes only a finished task.
  CrawlerResult run(TaskInput task, std::int64_t page_limit, std::int64_t item_limit,
                    const CrawlerContext& ctx) override;
};

}  // namespace gleanstack::crawler
