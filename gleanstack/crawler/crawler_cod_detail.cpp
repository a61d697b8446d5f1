// The default strategy's run and planning.
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "gleanstack/core/text.h"
#include "gleanstack/core/values.h"
#include "gleanstack/crawler/crawler.h"
#include "gleanstack/crawler/crawler_internal.h"
#include "gleanstack/crawler/page_wait.h"
#include "gleanstack/utils/url.h"

namespace gleanstack::crawler {
namespace {

// Runs a crawl in two passes over the start page: one to capture it for planning, one to carry the
// plan out. `run` opens the page, `plan_from_html` picks a plan from the cache, the planner or a
// built-in fallback, and `execute_plan` opens the page again and sends the steps. The `Planning`
// value carries the plan together with its origin, which `keep_plan_that_worked` needs to decide
// what the cache holds afterwards. That decision comes after execution, because only the collected
// records show whether a plan works.
constexpr std::size_t kSampleHtmlChars = 10000;

// The stand-in for a light DOM: {"url", "title", "nodes": []}.
Json fallback_dom(Json url, Json title) {
  Json dom = Json::object();
  dom["url"] = std::move(url);
  dom["title"] = std::move(title);
  dom["nodes"] = Json::array();
  return dom;
}

// The first truthy value, else the fallback.
Json first_truthy(const Json& value, Json fallback) {
  return truthy(value) ? value : std::move(fallback);
}

// Sets only the strategy and the list part; the detail, pagination and scratch key parts stay at
// the defaults of `PlanConfig`.
llm::PlanConfig fallback_plan(llm::ListConfig list) {
  return llm::PlanConfig{.strategy_type = "list_only", .list = std::move(list)};
}

// The separator goes before each problem except the first, so "a" and "b" give "a; b" and an empty
// vector gives an empty text.
std::string joined(const std::vector<std::string>& problems) {
  std::string text;
  for (const std::string& problem : problems) text += (text.empty() ? "" : "; ") + problem;
  return text;
}

// The operations a plan's steps may name: those the executor runs, else the context's.
const actions::ActionRegistry* operations_of(const CrawlerContext& ctx) {
  // The pointer is borrowed from the context's objects, so it must not outlive them. It is null
  // when neither place has a registry, and `check_plan` then skips the lookup of operation names.
  if (ctx.executor && ctx.executor->registry()) return ctx.executor->registry().get();
  return ctx.registry.get();
}

// Keeps a plan that worked and only such a plan: a plan made by this run is cached once the
// run has collected records; a cached plan that collected nothing is removed.
void keep_plan_that_worked(const CrawlerContext& ctx, const CrawlTask& task,
                           const CODDetailCrawler::Planning& planning, const Json& pages) {
  // Reached only after `execute_plan` has returned. A run that throws leaves the cache as planning
  // left it, so a cached plan survives a failed page load and is dropped only for an empty result.
  const std::shared_ptr<llm::PlanConfigCache>& cache = ctx.recipe_store;
  if (!cache) return;
  const auto& log = logging::get_logger();
  const bool collected = truthy(pages);
  if (planning.from_cache) {
    if (!collected) {
      cache->remove(task.url);
      log.warning(
          "[Crawler] Cached plan_config collected no records; removed it from the cache, so the "
          "next run plans again");
    }
    // A cached plan that did collect records is already stored, so it is not saved a second time.
    return;
  }
  if (collected) {
    // Works on a copy, since the caller's planning is const and its plan has already been reported
    // with this run's limit. `execute_list_only` prefers the plan's own limit to the run's: a
    // fallback cached with 20 would hold a later run that asks for 50 to steps of 20. With null,
    // the later run's 50 is used.
    llm::PlanConfig kept = planning.plan;
    // A fallback plan holds this run's item limit; a later run applies its own.
    if (planning.fallback) kept.list.item_limit = nullptr;
    cache->save(task.url, kept);
  } else {
    log.warning("[Crawler] plan_config not cached: the run collected no records");
  }
}

}  // namespace

// Called after each of the two openings of the start URL, so planning and execution both begin
// after the same wait. The opening of the first child page in `execute_plan` does without it.
void CODDetailCrawler::post_open_wait(const CrawlerContext& ctx) const {
  wait_after_open(ctx, render_wait_seconds_);
}

// The list schema mirrors the plan's selector and fields, with an empty list in place of null
// fields. The detail schema takes nothing from the plan: its fields are an empty map.
std::pair<Json, Json> CODDetailCrawler::schemas_from_plan(const llm::PlanConfig& plan) {
  Json list_schema = Json::object();
  list_schema["item_selector"] = plan.list.item_selector;
  list_schema["fields"] = first_truthy(plan.list.fields, Json::array());
  Json detail_schema = Json::object();
  detail_schema["fields"] = Json::object();
  return {std::move(list_schema), std::move(detail_schema)};
}

// Tries the sources in a fixed order: a cached plan that passes `check_plan`, then the planner's
// answer if it passes too, then a fallback. The flags `from_cache` and `fallback` record which one
// won. The input checks come first, so a wrong argument raises even when the cache could have
// answered.
CODDetailCrawler::Planning CODDetailCrawler::plan_from_html(const Json& html, const CrawlTask& task,
                                                            const CrawlerContext& ctx,
                                                            std::int64_t page_limit,
                                                            std::int64_t item_limit,
                                                            const Json& planning_state) const {
  const std::string& html_text = require_text(html, "html");
  if (!planning_state.is_null() && !planning_state.is_object()) {
    raise_kind_error("planning_state", "dict or None", planning_state);
  }
  const auto& log = logging::get_logger();
  // Leaves both origin flags at their defaults; the branches below set them where they apply. The
  // schemas are built before the plan is moved into the result, as they read its list part.
  auto finish = [](llm::PlanConfig plan) {
    auto [list_schema, detail_schema] = schemas_from_plan(plan);
    return Planning{std::move(plan), std::move(list_schema), std::move(detail_schema)};
  };

  const std::shared_ptr<llm::PlanConfigCache>& cache = ctx.recipe_store;
  const bool force_refresh = ctx.force_plan_refresh;
  const bool ctx_allows_llm = ctx.use_llm_planner;
  // The task's option replaces the context's only if it holds a value, and the line after combines
  // both. A task can therefore switch planning off but not on: context true with task false gives
  // false, and so does context false with task true.
  const bool task_allows_llm = task.options && task.options->use_llm_planner.has_value()
                                   ? *task.options->use_llm_planner
                                   : ctx_allows_llm;
  const bool planner_enabled = ctx_allows_llm && task_allows_llm;
  const std::shared_ptr<AgentPlanner> orchestrator = planner_enabled ? ctx.orchestrator : nullptr;

  if (!planner_enabled && ctx.orchestrator) {
    log.info("[Crawler] LLM planning disabled by context/task, using fallback plan");
  }

  const actions::ActionRegistry* operations = operations_of(ctx);
  // The cache is consulted even when the planner is disabled, so a plan stored earlier still takes
  // precedence over the fallback.
  if (cache && !force_refresh) {
    if (std::optional<llm::PlanConfig> cached = cache->load(task.url)) {
      // A stored plan is checked again on each load, because the registry may have changed since
      // it was saved and no longer know an operation the plan names.
      const std::vector<std::string> problems = check_plan(*cached, operations);
      if (problems.empty()) {
        log.info("[Crawler] Loaded plan_config from cache");
        Planning planning = finish(std::move(*cached));
        planning.from_cache = true;
        return planning;
      }
      // Removed at once, so the next run does not load and reject the same plan. Control then goes
      // on to the planner or the fallback.
      cache->remove(task.url);
      log.warning("[Crawler] Cached plan_config rejected and removed from the cache: " +
                  joined(problems));
    }
  }
  // The old plan goes before the new one is made. If this run then fails or collects nothing, the
  // cache has no plan for the URL.
  if (cache && force_refresh) cache->remove(task.url);

  // Null either because planning is disabled or because the context has no orchestrator. This
  // fallback collects the title and link of the `a` elements.
  if (!orchestrator) {
    Planning planning =
        finish(fallback_plan(llm::ListConfig{.operator_ = "op_list_shallow",
                                             .as_key = "list_items",
                                             .item_selector = "a",
                                             .fields = Json::array({"title", "link"}),
                                             .item_limit = item_limit}));
    planning.fallback = true;
    return planning;
  }

  const Json dom = truthy(planning_state) ? planning_state : fallback_dom(task.url, "");
  Json limits = Json::object();
  limits["page_limit"] = page_limit;
  limits["item_limit"] = item_limit;
  Json page_summary = Json::object();
  page_summary["title"] = first_truthy(value_or(dom, "title", nullptr), "");
  page_summary["dom_for_planning"] = dom;
  // The planner gets the whole DOM but only the first 10000 characters of the HTML, which bounds
  // the size of the request.
  page_summary["sample_html"] = cut_chars(html_text, kSampleHtmlChars);
  page_summary["url"] = first_truthy(value_or(dom, "url", nullptr), task.url);
  page_summary["limits"] = std::move(limits);

  AgentRunResult answer;
  try {
    answer = orchestrator->run_agent_with_tool_calls(task.what, ctx, page_summary,
                                                     /*planning_mode=*/true);
  } catch (const std::exception& e) {
    // An exception from the planner ends the run. Only a missing or rejected plan leads to the
    // fallback below.
    log.error(std::string("[Crawler] Planning failed, nothing cached: ") + e.what());
    throw;
  }
  std::optional<llm::PlanConfig> planned = std::move(answer.plan_config);
  if (planned) {
    const std::vector<std::string> problems = check_plan(*planned, operations);
    if (!problems.empty()) {
      log.warning("[Crawler] Planner's plan_config rejected, using the fallback plan: " +
                  joined(problems));
      // Emptying the optional sends a rejected plan down the same path as a missing one.
      planned.reset();
    }
  } else {
    log.warning("[Crawler] Planner gave no plan_config, using the fallback plan");
  }
  if (planned) return finish(std::move(*planned));
  // Selector and fields are left at the defaults of `ListConfig` here, unlike in the fallback used
  // without a planner.
  Planning planning = finish(fallback_plan(llm::ListConfig{
      .operator_ = "op_list_shallow", .as_key = "list_items", .item_limit = item_limit}));
  planning.fallback = true;
  return planning;
}

CrawlerResult CODDetailCrawler::run(TaskInput task_input, std::int64_t page_limit,
                                    std::int64_t item_limit, const CrawlerContext& ctx) {
  // The task may arrive as a coroutine and has to be resolved before its URL and options are read.
  const CrawlTask task = await_if_coroutine(std::move(task_input));
  const auto& log = logging::get_logger();
  browser::PageFetcher& fetcher = require_field(ctx.fetcher, "fetcher");

  log.info("[CODDetailCrawler] Starting crawl for URL: " + task.url);
  log.info("[CODDetailCrawler] What to crawl: " + task.what);
  log.info("[CODDetailCrawler] Page limit: " + std::to_string(page_limit) +
           ", Item limit: " + std::to_string(item_limit));

  const TreeCapture first = fetcher.open(task.url, task.options);
  log.info("[Crawler] Opened first page: " + text_form(value_or(first, "url", "")));
  post_open_wait(ctx);

  const Json dom = value_or(first, "dom_serialized", nullptr);
  const Json planning_dom =
      truthy(dom) ? dom : fallback_dom(value_or(first, "url", ""), value_or(first, "title", ""));
  log.info("[Crawler] Generating plan from HTML... " + text_form(value_or(first, "url", "")) + " " +
           text_form(value_or(first, "title", "")));

  // A missing or null `html` becomes an empty text, which the text check in `plan_from_html`
  // requires. The call stands outside the try block because planning failures log their own
  // message.
  const Planning planning = plan_from_html(first_truthy(value_or(first, "html", nullptr), ""), task,
                                           ctx, page_limit, item_limit, planning_dom);
  // Both handlers only log and rethrow, so the caller sees the original error. They stay silent
  // for a cached plan, since "not cached" would be untrue of it.
  try {
    CrawlerResult result = execute_plan(task, planning, first, page_limit, item_limit, ctx);
    keep_plan_that_worked(ctx, task, planning, result.pages);
    return result;
  } catch (const std::exception& e) {
    if (ctx.recipe_store && !planning.from_cache) {
      log.warning(std::string("[Crawler] plan_config not cached: the run failed: ") + e.what());
    }
    throw;
  } catch (const Interrupted&) {
    if (ctx.recipe_store && !planning.from_cache) {
      log.warning("[Crawler] plan_config not cached: the run was interrupted");
    }
    throw;
  }
}

CrawlerResult CODDetailCrawler::execute_plan(const CrawlTask& task, const Planning& planning,
                                             const TreeCapture& first, std::int64_t page_limit,
                                             std::int64_t item_limit,
                                             const CrawlerContext& ctx) const {
  const auto& log = logging::get_logger();
  browser::PageFetcher& fetcher = require_field(ctx.fetcher, "fetcher");
  const llm::PlanConfig& plan_config = planning.plan;
  log.info("[Crawler] Generated plan_config: strategy_type=" +
           text_form(plan_config.strategy_type));

  log.info("[CODDetailCrawler] Re-opening start URL for execution...");
  // The steps act on the fetcher's browser, so the page is loaded anew to start them from the
  // start URL. `first`, the capture made before planning, is still the one returned in the result.
  const TreeCapture first_exec = fetcher.open(task.url, task.options);
  log.info("[CODDetailCrawler] Re-opened: " + text_form(value_or(first_exec, "url", "")));
  post_open_wait(ctx);

  // One context serves all steps of the run. Its scratchpad is how records travel: the steps fill
  // it and the code below reads it by key.
  actions::ExecContext exec_ctx{.browser = fetcher.browser(), .fetcher = ctx.fetcher};

  Json all_reports = Json::array();
  const bool list_only = plan_config.strategy_type == "list_only";
  const bool list_detail = plan_config.strategy_type == "list_detail";
  Json round_reports = Json::array();
  if (list_only) {
    round_reports = execute_list_only(plan_config, page_limit, item_limit, ctx, exec_ctx);
  } else if (list_detail) {
    round_reports = execute_list_detail(plan_config, page_limit, item_limit, ctx, exec_ctx);
  }
  for (auto& entry : round_reports) all_reports.push_back(std::move(entry));

  const Json scratch_keys =
      plan_config.scratch_keys.is_object() ? plan_config.scratch_keys : Json::object();
  Json pages;
  if (list_only) {
    // Without a `list_items` entry the key is `list.as_key`, the one the list rounds store under.
    const std::string list_key =
        scratch_key(value_or(scratch_keys, "list_items", plan_config.list.as_key));
    pages = exec_ctx.scratch_get(list_key, Json::array());
    log.info("[Crawler] Collected " + std::to_string(length_of(pages)) +
             " items (list_only mode).");
  } else {
    // The same lookup names the `as` parameter of the detail step in `execute_list_detail`, so the
    // detail pages are read from where that step was told to put them.
    const std::string child_key = scratch_key(value_or(scratch_keys, "child_pages", "child_pages"));
    pages = exec_ctx.scratch_get(child_key, Json::array());
    log.info(
        "[Crawler] Collected " + std::to_string(length_of(pages)) +
        (list_detail ? " detail pages (list_detail mode)." : " items (unknown strategy type)."));
  }

  // Stays null when there are no records, when the first one has no usable address, or when its
  // page cannot be opened.
  Json first_detail_dom_for_planning = nullptr;
  if (truthy(pages)) {
    if (!pages.is_array()) {
      throw TypeError("'" + type_name(pages) + "' object is not a list of records");
    }
    const Json& first_child = pages.front();
    if (!first_child.is_object()) {
      throw AttributeError("'" + type_name(first_child) + "' object has no attribute 'get'");
    }
    Json child_url = nullptr;
    // The first truthy value wins, in this order. A record with only `title` and `link` yields its
    // link.
    for (const char* key : {"url", "href", "link"}) {
      const Json value = value_or(first_child, key, nullptr);
      if (truthy(value)) {
        child_url = value;
        break;
      }
    }
    // The record's address comes from the page: only web addresses are opened.
    if (child_url.is_string() && !utils::is_web_url(child_url.get_ref<const std::string&>())) {
      log.warning("[Crawler] Skipping first child that is not an http(s) address: " +
                  child_url.get<std::string>());
    } else if (truthy(child_url)) {
      // The records are already collected at this point, so a failure here costs only the planning
      // DOM and is logged instead of ending the run.
      try {
        log.info("[Crawler] Building planning DOM for first child: " + text_form(child_url));
        const TreeCapture child_snap = fetcher.open(require_text(child_url, "url"), task.options);
        const Json child_dom = value_or(child_snap, "dom_serialized", nullptr);
        first_detail_dom_for_planning =
            truthy(child_dom)
                ? child_dom
                : fallback_dom(first_truthy(value_or(child_snap, "url", nullptr), child_url),
                               first_truthy(value_or(child_snap, "title", nullptr), ""));
      } catch (const std::exception& e) {
        log.warning(std::string("[Crawler] Failed to build planning DOM: ") + e.what());
        first_detail_dom_for_planning = nullptr;
      }
    }
  }

  // Has to come after the child page, the last one opened through this fetcher.
  fetcher.close();

  Json schemas = Json::object();
  schemas["list"] = planning.list_schema;
  schemas["detail"] = planning.detail_schema;
  Json extras = Json::object();
  extras["schemas"] = std::move(schemas);
  extras["first_detail_dom_for_planning"] = std::move(first_detail_dom_for_planning);
  return CrawlerResult{.first = first,
                       .pages = std::move(pages),
                       .plan = plan_config.to_dict(),
                       .report = std::move(all_reports),
                       .extras = std::move(extras)};
}

}  // namespace gleanstack::crawler
