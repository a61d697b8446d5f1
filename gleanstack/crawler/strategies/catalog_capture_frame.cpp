// The run frame the catalogue crawls share: start lines, open, render wait, the site's crawl,
// and the fetcher closed on every path.
#include <cmath>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "gleanstack/browser/base.h"
#include "gleanstack/core/errors.h"
#include "gleanstack/core/values.h"
#include "gleanstack/crawler/strategies/catalog_capture.h"
#include "gleanstack/crawler/strategies/catalog_capture_internal.h"
#include "gleanstack/logging/manager.h"

namespace gleanstack::crawler {
namespace {

// The reference is mutable although the context is const, because the context holds only a pointer
// to the fetcher. A context without one raises here, before it can be dereferenced.
browser::PageFetcher& fetcher_of(const CrawlerContext& ctx) {
  if (!ctx.fetcher) throw AttributeError("CrawlerContext.fetcher is not set");
  return *ctx.fetcher;
}

// The size of the snapshot's markup in bytes: 0 when it has none.
std::size_t html_size(const TreeCapture& first) {
  const Json html = value_or(first, "html", nullptr);
  if (!truthy(html)) return 0;
  if (html.is_string()) return html.get_ref<const std::string&>().size();
  // An array or object is measured by its member count, so a list of three gives 3. A truthy
  // number or boolean has no length and raises below.
  if (html.is_array() || html.is_object()) return html.size();
  throw TypeError("object of type '" + type_name(html) + "' has no len()");
}

// Closes the fetcher and says so; an ordinary failure is logged and dropped, an interrupt is
// not caught.
void close_fetcher(const CrawlerContext& ctx, const std::string& prefix) {
  const auto& log = logging::get_logger();
  try {
    // The lookup sits inside the try: without a fetcher it ends as a logged warning, so it can't
    // replace an exception that run() is about to rethrow.
    fetcher_of(ctx).close();
    log.info(prefix + "Fetcher closed");
  } catch (const std::exception& e) {
    log.warning(prefix + "Error closing fetcher: " + e.what());
  }
}

}  // namespace

std::int64_t catalog::CrawlRun::wait(std::int64_t ms) const {
  // Rounds to the nearest millisecond, halves away from zero: 1500 at scale 0.5 gives 750, 3 gives
  // 2, and scale 0 removes the pause.
  return std::llround(static_cast<double>(ms) * wait_scale);
}

CatalogCaptureCrawler::CatalogCaptureCrawler(CatalogCaptureOptions options) : options_(options) {
  if (options_.render_wait.count() < 0) throw ValueError("render_wait must be 0 or more");
  // NaN passes a plain "< 0" test and infinity has no whole number for llround, so both are
  // refused before wait() can meet them.
  if (!std::isfinite(options_.wait_scale) || options_.wait_scale < 0) {
    throw ValueError("wait_scale must be a finite number of 0 or more");
  }
}

CrawlerResult CatalogCaptureCrawler::run(TaskInput task_input, std::int64_t page_limit,
                                         std::int64_t item_limit, const CrawlerContext& ctx) {
  const CrawlTask task = await_if_coroutine(std::move(task_input));
  const auto& log = logging::get_logger();
  const std::string prefix = "[" + std::string(class_name()) + "] ";
  log.info(prefix + std::string(start_text()) + task.url);
  log.info(prefix + "Target: " + task.what);
  log.info(prefix + "Limits: page_limit=" + std::to_string(page_limit) +
           ", item_limit=" + std::to_string(item_limit));

  // Filled inside the try but returned after the fetcher is closed; the optional lets it outlive
  // the block without a default-built result.
  std::optional<CrawlerResult> result;
  try {
    // Opening belongs inside the try, so that a failed open also closes the fetcher.
    TreeCapture first = fetcher_of(ctx).open(task.url, task.options);
    log.info(prefix + "Opened page: " + text_form(value_or(first, "url", "")) + " (html " +
             std::to_string(html_size(first)) + " bytes)");
    wait_after_open(ctx, options_.render_wait.count());
    // CrawlRun keeps references to this local and to ctx, so a site's crawl must not hold on to
    // its run after returning.
    actions::ExecContext exec_ctx{.browser = fetcher_of(ctx).browser(), .fetcher = ctx.fetcher};
    catalog::Collected collected = crawl(catalog::CrawlRun{.prefix = prefix,
                                                           .page_limit = page_limit,
                                                           .item_limit = item_limit,
                                                           .ctx = ctx,
                                                           .exec_ctx = exec_ctx,
                                                           .wait_scale = options_.wait_scale});
    result = CrawlerResult{.first = std::move(first),
                           .pages = std::move(collected.pages),
                           .plan = std::move(collected.plan),
                           .report = std::move(collected.report),
                           .extras = std::move(collected.extras)};
  } catch (...) {  // an interrupt included: the browser must not outlive the run
    close_fetcher(ctx, prefix);
    throw;
  }
  // Outside the try on purpose: an interrupt raised while closing goes straight to the caller and
  // doesn't trigger a second close through the catch above.
  close_fetcher(ctx, prefix);
  return std::move(*result);
}

}  // namespace gleanstack::crawler
