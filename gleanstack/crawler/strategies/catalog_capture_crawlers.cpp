// The site crawls of the nine catalogue strategies, in five families: paged (JD, Taobao),
// Amazon, single-page expand (Xiaohongshu, Douyin), scroll and more (JYSK, XXXLutz Austria,
// Vig Furniture) and Venture Design.
#include <set>
#include <string>
#include <string_view>

#include "gleanstack/actions/executor.h"
#include "gleanstack/core/errors.h"
#include "gleanstack/core/text.h"
#include "gleanstack/core/values.h"
#include "gleanstack/crawler/strategies/catalog_capture.h"
#include "gleanstack/crawler/strategies/catalog_capture_internal.h"
#include "gleanstack/logging/manager.h"

namespace gleanstack::crawler {
namespace {

using Extractor = Json (*)(actions::ExecContext&, std::int64_t, const std::string&);
using PageOp = Json (*)(actions::ExecContext&, const Json&);
using LoadMore = bool (*)(actions::ExecContext&, const Json&);

// Next-page crawl with one expand step per page.
struct PagedSite {
  std::string_view key;
  Extractor extract;
  const char* save_as;
  const char* note;
};

// One page, expanded once.
struct ExpandSite {
  std::string_view key;
  const char* word;  // in "Extracted <n> <word> items from list page"
  Extractor extract;
  const char* save_as;
  const char* note;
};

// Scroll, then ask the page for more turn by turn.
struct MoreSite {
  std::string_view key;
  Extractor extract;
  PageOp next;
  LoadMore fallback;  // null: a turn without a click ends the crawl
  const char* first_key;
  const char* more_key;
};

const PagedSite kJD{JDCatalogCaptureCrawler::kName, &extract_jd_list_items, "jd_items",
                    "pages 字段为京东商品结构化数据，无需后续 parser"};
const PagedSite kTB{TBCatalogCaptureCrawler::kName, &extract_tb_list_items, "tb_items",
                    "pages 字段为淘宝商品结构化数据，无需后续 parser"};
const ExpandSite kXHS{XHSCatalogCaptureCrawler::kName, "XHS", &extract_xhs_list_items, "xhs_items",
                      "pages 字段为小红书笔记结构化数据，无需后续 parser"};
const ExpandSite kDY{DYCatalogCaptureCrawler::kName, "DY", &extract_dy_list_items, "dy_items",
                     "pages 字段为抖音视频结构化数据，无需后续 parser"};
const MoreSite kVig{VigFurnitureCatalogCaptureCrawler::kName,
                    &extract_vig_list_items,
                    &op_click_next_page_vig,
                    &op_load_more_via_url_param_vig,
                    "vig_items",
                    "vig_items_more"};
const MoreSite kXXXLutz{XXXLutzATCatalogCaptureCrawler::kName,
                        &extract_xxxlutz_list_items,
                        &op_click_next_page_xxxlutz,
                        &op_load_more_via_url_param_xxxlutz,
                        "xxxlutz_items",
                        "xxxlutz_items_more"};
const MoreSite kJYSK{JYSKCatalogCaptureCrawler::kName,
                     &extract_jysk_list_items,
                     &op_click_next_page_jysk,
                     nullptr,
                     "jysk_items",
                     "jysk_items_more"};

constexpr const char* kAmazonNote = "pages 字段为亚马逊商品结构化数据，无需后续 parser";

std::int64_t count(const Json& list) { return static_cast<std::int64_t>(list.size()); }
std::string num(std::int64_t n) { return std::to_string(n); }

actions::ActionExecutor& executor_of(const CrawlerContext& ctx) {
  if (!ctx.executor) throw AttributeError("CrawlerContext.executor is not set");
  return *ctx.executor;
}

// The plan's step list; KeyError when it has none.
const Json& steps_of(const Json& plan) {
  if (!plan.is_object() || !plan.contains("steps")) throw KeyError("'steps'");
  return plan["steps"];
}

// item[field], null when absent; an item that is no map cannot be read.
Json field_of(const Json& item, const char* field) {
  if (!item.is_object()) {
    throw AttributeError("'" + type_name(item) + "' object has no attribute 'get'");
  }
  return value_or(item, field, nullptr);
}

// True when a click answer made no click: "clicks" numerically 0 (or absent, when allowed).
bool no_clicks(const Json& answer, bool absent_is_zero) {
  if (!answer.is_object()) {
    throw AttributeError("'" + type_name(answer) + "' object has no attribute 'get'");
  }
  if (!answer.contains("clicks")) {
    if (absent_is_zero) return true;
    throw KeyError("'clicks'");
  }
  const Json& clicks = answer["clicks"];
  if (clicks.is_boolean()) return !clicks.get<bool>();
  return clicks.is_number() && clicks.get<double>() == 0;
}

// The "cover" values of every item of `pages` (null for an item without one).
std::set<Json> covers_of(const Json& pages) {
  std::set<Json> covers;
  for (const Json& item : pages) covers.insert(field_of(item, "cover"));
  return covers;
}

// Appends the items of `more` whose cover is set and not in `covers`, in order, until `pages`
// holds item_limit items; answers how many were appended.
std::int64_t merge_by_cover(Json& pages, const Json& more, std::set<Json>& covers,
                            std::int64_t item_limit) {
  std::int64_t added = 0;
  for (const Json& item : more) {
    Json cover = field_of(item, "cover");
    if (!truthy(cover) || covers.count(cover) != 0) continue;
    pages.push_back(item);
    covers.insert(std::move(cover));
    ++added;
    if (count(pages) >= item_limit) break;
  }
  return added;
}

// An Amazon item's merge key part: the field's text stripped, empty when the field is unset.
std::string key_part(const Json& item, const char* field) {
  const Json value = field_of(item, field);
  if (!truthy(value)) return "";
  if (!value.is_string()) {
    throw AttributeError("'" + type_name(value) + "' object has no attribute 'strip'");
  }
  return strip(value.get_ref<const std::string&>());
}

Json limits_plan(std::string_view key, std::int64_t page_limit, std::int64_t item_limit) {
  Json plan = Json::object();
  plan["strategy"] = key;
  plan["page_limit"] = page_limit;
  plan["item_limit"] = item_limit;
  return plan;
}

Json pages_report(std::int64_t pages_crawled, const Json& pages) {
  Json report = Json::object();
  report["pages_crawled"] = pages_crawled;
  report["extracted_items"] = count(pages);
  return report;
}

Json noted_extras(std::string_view key, const Json& pages, const char* note) {
  Json extras = Json::object();
  extras["strategy"] = key;
  extras["total_items"] = count(pages);
  extras["note"] = note;
  return extras;
}

using catalog::Collected;
using catalog::CrawlRun;

// Page by page: expand, extract, merge new covers, click next; until a limit or no next page.
Collected paged(const CrawlRun& run, const PagedSite& site) {
  const auto& log = logging::get_logger();
  const std::string& tag = run.prefix;
  Json all_items = Json::array();
  std::int64_t page_count = 0;
  while (count(all_items) < run.item_limit && page_count < run.page_limit) {
    ++page_count;
    log.info(tag + "Processing page " + num(page_count));
    const Json expand_plan = build_expand_steps(1);
    executor_of(run.ctx).execute(steps_of(expand_plan), run.exec_ctx);

    const std::int64_t prev_count = count(all_items);
    const Json new_items = site.extract(run.exec_ctx, run.item_limit, site.save_as);
    std::set<Json> existing_covers = covers_of(all_items);
    merge_by_cover(all_items, new_items, existing_covers, run.item_limit);
    log.info(tag + "Page " + num(page_count) + ": found " + num(count(new_items)) +
             " items, added " + num(count(all_items) - prev_count) +
             " new, total unique: " + num(count(all_items)));
    if (count(all_items) >= run.item_limit) break;

    log.info(tag + "Trying next page...");
    const Json result =
        op_click_next_page_jd_tb(run.exec_ctx, Json{{"wait_after_click", run.wait(3000)}});
    if (no_clicks(result, /*absent_is_zero=*/false)) {
      log.info(tag + "No more pages");
      break;
    }
  }
  log.info(tag + "Finished: " + num(count(all_items)) + " items from " + num(page_count) +
           " pages");
  return Collected{.pages = all_items,
                   .plan = limits_plan(site.key, run.page_limit, run.item_limit),
                   .report = pages_report(page_count, all_items),
                   .extras = noted_extras(site.key, all_items, site.note)};
}

// Page by page: stepwise scroll, extract, merge by ASIN (else link), click next.
Collected amazon(const CrawlRun& run) {
  const auto& log = logging::get_logger();
  const std::string& tag = run.prefix;
  const std::string_view key = AmazonCatalogCaptureCrawler::kName;
  Json pages = Json::array();
  std::set<std::string> seen_keys;
  std::int64_t page_count = 0;
  while (count(pages) < run.item_limit && page_count < run.page_limit) {
    ++page_count;
    log.info(tag + "Processing page " + num(page_count));
    do_smart_scroll(run.exec_ctx, 15, run.wait(1200), 5);
    const Json new_items = extract_amazon_list_items(run.exec_ctx, run.item_limit, "amazon_items");

    const std::int64_t prev_len = count(pages);
    for (const Json& item : new_items) {
      const std::string asin = key_part(item, "asin");
      const std::string link = key_part(item, "link");
      const std::string& item_key = asin.empty() ? link : asin;
      if (item_key.empty() || !seen_keys.insert(item_key).second) continue;
      pages.push_back(item);
      if (count(pages) >= run.item_limit) break;
    }
    log.info(tag + "Page " + num(page_count) + ": found " + num(count(new_items)) +
             " items, added " + num(count(pages) - prev_len) +
             " new, total unique: " + num(count(pages)));
    if (count(pages) >= run.item_limit) break;

    log.info(tag + "Trying next page...");
    const Json result =
        op_click_next_page_amazon(run.exec_ctx, Json{{"wait_after_click", run.wait(3500)}});
    if (no_clicks(result, /*absent_is_zero=*/true)) {
      const Json reason = value_or(result, "stopped_reason", "unknown");
      log.info(tag + "Pagination stopped: " + text_form(reason));
      break;
    }
  }
  log.info(tag + "Finished: " + num(count(pages)) + " items from " + num(page_count) + " pages");
  return Collected{.pages = pages,
                   .plan = limits_plan(key, run.page_limit, run.item_limit),
                   .report = pages_report(page_count, pages),
                   .extras = noted_extras(key, pages, kAmazonNote)};
}

// One expand step through the executor, then one extraction, returned as it came.
Collected expand_once(const CrawlRun& run, const ExpandSite& site) {
  const auto& log = logging::get_logger();
  const std::string& tag = run.prefix;
  const Json expand_plan = build_expand_steps(run.page_limit);
  Json expand_report = executor_of(run.ctx).execute(steps_of(expand_plan), run.exec_ctx);
  log.info(tag + "Expand (op_expand) finished");
  Json items = site.extract(run.exec_ctx, run.item_limit, site.save_as);
  log.info(tag + "Extracted " + num(count(items)) + " " + site.word + " items from list page");

  Json plan = limits_plan(site.key, run.page_limit, run.item_limit);
  plan["expand_steps"] = steps_of(expand_plan);
  Json report = Json::object();
  report["expand"] = std::move(expand_report);
  report["extracted_items"] = count(items);
  Json extras = noted_extras(site.key, items, site.note);
  return Collected{.pages = std::move(items),
                   .plan = std::move(plan),
                   .report = std::move(report),
                   .extras = std::move(extras)};
}

Collected more_result(std::string_view key, Json pages, const CrawlRun& run) {
  Json report = Json::object();
  report["extracted_items"] = count(pages);
  Json extras = Json::object();
  extras["strategy"] = key;
  return Collected{.pages = std::move(pages),
                   .plan = limits_plan(key, run.page_limit, run.item_limit),
                   .report = std::move(report),
                   .extras = std::move(extras)};
}

// Scroll and extract, then turn by turn: ask for more (click, else the fallback), scroll,
// extract and append the new covers; until a limit or the page gives no more.
Collected scroll_and_more(const CrawlRun& run, const MoreSite& site) {
  actions::ExecContext& exec_ctx = run.exec_ctx;
  do_smart_scroll(exec_ctx, 20, run.wait(1500), 5);
  Json pages = site.extract(exec_ctx, run.item_limit, site.first_key);
  std::int64_t page_count = 1;
  while (count(pages) < run.item_limit && page_count < run.page_limit) {
    const Json wait = Json{{"wait_after_click", run.wait(3000)}};
    const Json res = site.next(exec_ctx, wait);
    if (no_clicks(res, /*absent_is_zero=*/true)) {
      if (site.fallback == nullptr || !site.fallback(exec_ctx, wait)) break;
    }
    ++page_count;
    do_smart_scroll(exec_ctx, 15, run.wait(1200), 5);
    const Json more = site.extract(exec_ctx, run.item_limit, site.more_key);
    std::set<Json> covers = covers_of(pages);
    merge_by_cover(pages, more, covers, run.item_limit);
    exec_ctx.scratchpad()[site.first_key] = pages;  // the first entry is the growing list
  }
  return more_result(site.key, std::move(pages), run);
}

// Scroll loading turn by turn; a turn without new covers moves the address's "page" on,
// scrolls and extracts once more.
Collected venture(const CrawlRun& run) {
  actions::ExecContext& exec_ctx = run.exec_ctx;
  const auto scroll = [&](std::int64_t repeat, std::int64_t wait_ms) {
    op_scroll_load_venture(
        exec_ctx, Json{{"repeat", repeat}, {"wait_ms", run.wait(wait_ms)}, {"stop_no_growth", 6}});
  };
  do_smart_scroll(exec_ctx, 25, run.wait(1800), 6);
  Json pages = extract_venture_list_items(exec_ctx, run.item_limit, "venture_items");
  std::int64_t page_count = 1;
  while (count(pages) < run.item_limit && page_count < run.page_limit) {
    scroll(20, 1500);
    const Json more = extract_venture_list_items(exec_ctx, run.item_limit, "venture_items_more");
    std::set<Json> covers = covers_of(pages);
    const std::int64_t added = merge_by_cover(pages, more, covers, run.item_limit);
    if (added == 0) {
      if (!op_load_more_via_url_param_venture(exec_ctx, Json{{"wait_after", run.wait(2000)}})) {
        break;
      }
      scroll(15, 1200);
      const Json more2 =
          extract_venture_list_items(exec_ctx, run.item_limit, "venture_items_more2");
      merge_by_cover(pages, more2, covers, run.item_limit);
    }
    exec_ctx.scratchpad()["venture_items"] = pages;  // the first entry is the growing list
    ++page_count;
  }
  return more_result(VentureDesignCatalogCaptureCrawler::kName, std::move(pages), run);
}

}  // namespace

// ---- the nine classes ----

#define GLEANSTACK_CATALOG_CLASS(Class, start, call)            \
  std::string_view Class::class_name() const { return #Class; } \
  std::string_view Class::start_text() const { return start; }  \
  catalog::Collected Class::crawl(const catalog::CrawlRun& run) const { return call; }

GLEANSTACK_CATALOG_CLASS(JDCatalogCaptureCrawler, "Starting JD catalog capture: ", paged(run, kJD))
GLEANSTACK_CATALOG_CLASS(TBCatalogCaptureCrawler, "Starting TB catalog capture: ", paged(run, kTB))
GLEANSTACK_CATALOG_CLASS(XHSCatalogCaptureCrawler,
                         "Starting XHS catalog capture: ", expand_once(run, kXHS))
GLEANSTACK_CATALOG_CLASS(DYCatalogCaptureCrawler,
                         "Starting DY catalog capture: ", expand_once(run, kDY))
GLEANSTACK_CATALOG_CLASS(AmazonCatalogCaptureCrawler, "Starting: ", amazon(run))
GLEANSTACK_CATALOG_CLASS(JYSKCatalogCaptureCrawler, "Starting: ", scroll_and_more(run, kJYSK))
GLEANSTACK_CATALOG_CLASS(XXXLutzATCatalogCaptureCrawler,
                         "Starting: ", scroll_and_more(run, kXXXLutz))
GLEANSTACK_CATALOG_CLASS(VigFurnitureCatalogCaptureCrawler,
                         "Starting: ", scroll_and_more(run, kVig))
GLEANSTACK_CATALOG_CLASS(VentureDesignCatalogCaptureCrawler, "Starting: ", venture(run))

#undef GLEANSTACK_CATALOG_CLASS

}  // namespace gleanstack::crawler
