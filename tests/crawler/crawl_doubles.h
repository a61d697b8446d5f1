// Test doubles for crawl runs: a page fetcher that serves scripted snapshots, a scripted
// planner, and list/pagination/detail operators registered in a real ActionRegistry.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "gleanstack/actions/executor.h"
#include "gleanstack/actions/registry.h"
#include "gleanstack/core/errors.h"
#include "gleanstack/crawler/crawler.h"

namespace gleanstack::crawler::doubles {

// What happened during a run, in order: "open <url>", "wait", "close", "step <name>".
using Events = std::vector<std::string>;

class ScriptedFetcher : public browser::PageFetcher {
 public:
  explicit ScriptedFetcher(std::shared_ptr<Events> events) : events_(std::move(events)) {}

  // The snapshots served for `url`, one per open (the last one again when they run out);
  // other addresses get {"url", "title": "T", "html": "<html></html>"}.
  std::map<std::string, std::vector<Json>> snapshots;
  // Addresses whose open raises RuntimeError.
  std::set<std::string> failing;
  // Each open's address and options.
  std::vector<std::pair<std::string, std::shared_ptr<CrawlOptions>>> opens;
  int closes = 0;

  TreeCapture open(const std::string& url, std::shared_ptr<CrawlOptions> options) override {
    events_->push_back("open " + url);
    opens.emplace_back(url, options);
    if (failing.count(url) != 0) throw RuntimeError("cannot open " + url);
    if (auto it = snapshots.find(url); it != snapshots.end() && !it->second.empty()) {
      const std::size_t n = served_[url]++;
      return it->second[std::min(n, it->second.size() - 1)];
    }
    return Json{{"url", url}, {"title", "T"}, {"html", "<html></html>"}};
  }
  void close() override {
    events_->push_back("close");
    ++closes;
  }
  std::shared_ptr<browser::BrowserAdapter> browser() const override { return nullptr; }

 private:
  std::shared_ptr<Events> events_;
  std::map<std::string, std::size_t> served_;
};

struct PlannerCall {
  std::string goal;
  Json page_summary;
  bool planning_mode = true;
  const CrawlerContext* ctx = nullptr;
};

class ScriptedPlanner : public AgentPlanner {
 public:
  AgentRunResult answer;
  std::vector<PlannerCall> calls;
  std::function<void()> on_call;

  AgentRunResult run_agent_with_tool_calls(const std::string& goal, const CrawlerContext& ctx,
                                           const Json& page_summary, bool planning_mode) override {
    calls.push_back({goal, page_summary, planning_mode, &ctx});
    if (on_call) on_call();
    return answer;
  }
};

// Operators that act on the scratchpad only. The list operator serves `list_batches`, one
// per call (the last one again when they run out), replacing or appending as asked.
struct TestOperators {
  std::shared_ptr<Events> events;
  std::vector<Json> list_batches;
  std::vector<Json> list_params, paginate_params, detail_params;

  std::shared_ptr<actions::ActionRegistry> make_registry() {
    auto registry = std::make_shared<actions::ActionRegistry>();
    auto list = [this](const char* name) {
      return actions::ActionSpec{
          .name = name,
          .description = "test list",
          .handler = [this, name](actions::ExecContext& ctx, const Json& p) {
            events->push_back(std::string("step ") + name);
            list_params.push_back(p);
            const std::size_t call = list_params.size() - 1;
            Json batch = list_batches.empty()
                             ? Json::array()
                             : list_batches[std::min(call, list_batches.size() - 1)];
            const std::string key = p.value("as", std::string("child_pages"));
            Json stored = Json::array();
            if (p.value("append", false)) {
              Json prev = ctx.scratch_get(key, Json::array());
              if (prev.is_array()) stored = prev;
            }
            for (auto& item : batch) stored.push_back(item);
            ctx.scratchpad()[key] = stored;
            return Json{{"ok", true}, {"extracted", batch.size()}};
          }};
    };
    registry->register_spec(list("op_list_shallow"));
    registry->register_spec(list("op_cards"));
    for (const char* name : {"op_paginate", "op_paginate_alt"}) {
      registry->register_spec(
          actions::ActionSpec{.name = name,
                              .description = "test paginate",
                              .handler = [this, name](actions::ExecContext&, const Json& p) {
                                events->push_back(std::string("step ") + name);
                                paginate_params.push_back(p);
                                return Json{{"ok", true}};
                              }});
    }
    registry->register_spec(actions::ActionSpec{
        .name = "op_visit_each",
        .description = "test detail",
        .handler = [this](actions::ExecContext& ctx, const Json& p) {
          events->push_back("step op_visit_each");
          detail_params.push_back(p);
          Json pages = Json::array();
          for (const auto& item : ctx.scratch_get(p["from"].get<std::string>(), Json::array())) {
            pages.push_back({{"url", item.value("url", "")}, {"html", "<p>detail</p>"}});
          }
          ctx.scratchpad()[p["as"].get<std::string>()] = pages;
          return Json{{"visited", pages.size()}, {"as", p["as"]}};
        }});
    return registry;
  }
};

// Items {"url": "https://shop.example/p/<n>", "title": "item <n>"} for n in [from, to).
inline Json items(int from, int to) {
  Json out = Json::array();
  for (int n = from; n < to; ++n) {
    out.push_back({{"url", "https://shop.example/p/" + std::to_string(n)},
                   {"title", "item " + std::to_string(n)}});
  }
  return out;
}

// A default strategy whose render waits are recorded instead of slept.
class QuickCODDetailCrawler : public CODDetailCrawler {
 public:
  explicit QuickCODDetailCrawler(std::shared_ptr<Events> events) : events_(std::move(events)) {}

 protected:
  void post_open_wait(const CrawlerContext&) const override { events_->push_back("wait"); }

 private:
  std::shared_ptr<Events> events_;
};

// A crawl context over the doubles above.
struct Harness {
  std::shared_ptr<Events> events = std::make_shared<Events>();
  std::shared_ptr<ScriptedFetcher> fetcher = std::make_shared<ScriptedFetcher>(events);
  TestOperators operators{.events = events};
  std::shared_ptr<actions::ActionRegistry> registry = operators.make_registry();
  std::shared_ptr<actions::ActionExecutor> executor =
      std::make_shared<actions::ActionExecutor>(registry);
  std::shared_ptr<ScriptedPlanner> planner = std::make_shared<ScriptedPlanner>();

  Harness() = default;
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  CrawlerContext context() const {
    return CrawlerContext{.fetcher = fetcher, .registry = registry, .executor = executor};
  }
};

}  // namespace gleanstack::crawler::doubles
