/*
 * Turns one start page and an agent's tool-driven work into a CrawlerResult. The page is opened
 * through the context's fetcher and condensed into a summary, which goes to the orchestrator
 * together with a goal text. The records are then looked up in the scratchpad of the agent's
 * answer, with the start page as the last resort. The fetcher stays open while the agent works and
 * is closed once the records have been picked.
 */
#include "gleanstack/crawler/strategies/scheme_runner.h"

#include <variant>

#include "gleanstack/browser/base.h"
#include "gleanstack/core/errors.h"
#include "gleanstack/core/text.h"
#include "gleanstack/core/values.h"

namespace gleanstack::crawler {
namespace {

constexpr std::size_t kSampleHtmlChars = 10000;
constexpr std::size_t kStartPageHtmlChars = 8000;

// map[key] when present and truthy, else null.
Json present(const Json& map, const std::string& key) {
  Json value = value_or(map, key, nullptr);
  return truthy(value) ? value : Json(nullptr);
}

std::string html_text(const TreeCapture& snapshot) {
  const Json html = present(snapshot, "html");
  return html.is_null() ? std::string() : require_text(html, "html");
}

}  // namespace

CrawlerResult SchemeRunnerCrawler::run(TaskInput task_input, std::int64_t page_limit,
                                       std::int64_t item_limit, const CrawlerContext& ctx) {
  // Unlike the catalogue frame, nothing here runs a pending task to its value. The pointer looks
  // into the parameter, which lives until the call ends.
  const CrawlTask* task = std::get_if<CrawlTask>(&task_input);
  if (task == nullptr) {
    throw AttributeError("a pending task has no attribute 'what': run it to completion first");
  }
  // The limits reach the agent as words in this goal and as numbers in page_summary; the records
  // it leaves are not trimmed to them afterwards.
  const std::string goal = task->what + "（请在不超过 " + std::to_string(page_limit) + " 页、约 " +
                           std::to_string(item_limit) +
                           " 条数据的前提下完成采集） crawl: " + task->url;
  if (!ctx.fetcher) throw AttributeError("CrawlerContext.fetcher is not set");
  browser::PageFetcher& fetcher = *ctx.fetcher;

  const TreeCapture first = fetcher.open(task->url, task->options);

  Json limits = Json::object();
  limits["page_limit"] = page_limit;
  limits["item_limit"] = item_limit;
  Json dom = present(first, "dom_serialized");
  // Without a serialized DOM the planner still gets a map of the same role, with the address, the
  // title and an empty node list.
  if (dom.is_null()) {
    dom = Json::object();
    dom["url"] = value_or(first, "url", "");
    dom["title"] = value_or(first, "title", "");
    dom["nodes"] = Json::array();
  }
  const std::string html = html_text(first);
  Json page_summary = Json::object();
  const Json title = present(first, "title");
  page_summary["title"] = title.is_null() ? Json("") : title;
  page_summary["dom_for_planning"] = std::move(dom);
  page_summary["sample_html"] = cut_chars(html, kSampleHtmlChars);
  const Json url = present(first, "url");
  // A missing or empty snapshot address falls back to the one the task asked for.
  page_summary["url"] = url.is_null() ? Json(task->url) : url;
  // Copied here, because the same map is moved into the extras at the end.
  page_summary["limits"] = limits;

  if (!ctx.orchestrator) throw AttributeError("CrawlerContext.orchestrator is not set");
  const AgentRunResult result =
      ctx.orchestrator->run_agent_with_tool_calls(goal, ctx, page_summary, /*planning_mode=*/false);
  const Json& data = result.data;

  Json scratchpad = present(data, "scratchpad");
  // An absent or empty scratchpad becomes an empty map, so the lookups below find nothing and
  // reach the start page record. A truthy value of another kind is handed to require_map.
  if (scratchpad.is_null()) scratchpad = Json::object();
  require_map(scratchpad, "scratchpad");
  Json child_key = present(scratchpad, "child_key");
  if (child_key.is_null()) child_key = "child_pages";

  // The agent may name the key its records are under. With child_key "items" and an empty "items"
  // list, the search goes on to "child_pages", then to the start page record. A key that isn't a
  // string skips the first lookup but is still reported in the extras.
  Json pages = child_key.is_string() ? present(scratchpad, child_key.get<std::string>()) : Json();
  if (pages.is_null()) pages = present(scratchpad, "child_pages");
  if (pages.is_null()) {
    Json record = Json::object();
    record["url"] = value_or(first, "url", nullptr);
    record["title"] = value_or(first, "title", nullptr);
    record["html"] = cut_chars(html, kStartPageHtmlChars);
    pages = Json::array({record});
  }

  fetcher.close();

  Json extras = Json::object();
  extras["agent_final"] = value_or(data, "final", nullptr);
  extras["agent_observations"] = value_or(data, "observations", Json::array());
  extras["agent_timeout"] = value_or(data, "timeout", false);
  extras["agent_child_key"] = child_key;
  extras["agent_pages_visited"] = 1;
  extras["limits"] = std::move(limits);
  // Plan and report are null, whereas the catalogue crawls start theirs as empty maps.
  return CrawlerResult{.first = first,
                       .pages = std::move(pages),
                       .plan = nullptr,
                       .report = nullptr,
                       .extras = std::move(extras)};
}

}  // namespace gleanstack::crawler
