// The site list toolkit: per-site in-page list extractors and the page moves that the catalogue
// crawl strategies make (post-open wait, expand plan, stepwise scrolling, next-page clicks,
// load more by address parameter), and the nine catalogue crawl strategies built on them.
//
// Every function acts on a list page already open in the context's browser. Page operations
// take (context, parameter map): the map must be a map (TypeError otherwise) and each key has
// its own default. Extractors store their list in ctx.scratchpad()[save_as] and return it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "gleanstack/actions/base.h"
#include "gleanstack/core/json.h"
#include "gleanstack/crawler/page_wait.h"
#include "gleanstack/crawler/strategy.h"

namespace gleanstack::crawler {

// ---- Post-open wait and expand plan -------------------------------------------------------

// wait_after_open(ctx, seconds = 10) comes from page_wait.h.

// The one-step plan {"steps": [{"name": "op_expand", "params": {...}}]} that expands a list
// page by scrolling 3 x page_limit viewports (at least one). A new map every call.
Json build_expand_steps(std::int64_t page_limit);

// ---- Stepwise scrolling --------------------------------------------------------------------

// Scrolls one viewport at a time, `repeat` passes (at least one), sleeping `wait_ms` after each
// step, and stops once the page height (browser::page_height of the snapshot) stayed the same
// for `stop_no_growth` passes in a row. Scroll script errors are ignored; snapshot
// errors and a negative `wait_ms` (ValueError) propagate.
void do_smart_scroll(actions::ExecContext& exec_ctx, std::int64_t repeat, std::int64_t wait_ms,
                     std::int64_t stop_no_growth);

// Stepwise scrolling tuned for Venture Design lists: "repeat" (20), "wait_ms" (1500),
// "stop_no_growth" (6). Answers {"scrolled": true}.
Json op_scroll_load_venture(actions::ExecContext& ctx, const Json& p);

// ---- Next-page and show-more clicks ---------------------------------------------------------
// Each clicks the site's control inside the page and then sleeps "wait_after_click" ms.

// JD next control, else Taobao's next button (4000 ms). Script failures propagate.
// Answers {"clicks": 1|0, "stopped_reason": "success"|"jd_disabled"|"tb_disabled"|"not_found"}.
Json op_click_next_page_jd_tb(actions::ExecContext& ctx, const Json& p);
// Amazon's next link (3500 ms). Answers {"clicks", "stopped_reason": "success"|"disabled"|
// "not_found"|"js_error"}.
Json op_click_next_page_amazon(actions::ExecContext& ctx, const Json& p);
// JYSK's next page link (3000 ms). Answers {"clicks"}.
Json op_click_next_page_jysk(actions::ExecContext& ctx, const Json& p);
// XXXLutz's show-more button (3000 ms). Answers {"clicks"}.
Json op_click_next_page_xxxlutz(actions::ExecContext& ctx, const Json& p);
// Vig Furniture's show-more button (3000 ms). Answers {"clicks"}.
Json op_click_next_page_vig(actions::ExecContext& ctx, const Json& p);

// ---- Load more by address parameter ---------------------------------------------------------
// True when more items were asked for (and the wait made), false otherwise.

// 通过 href 的 page=N 方式在当前页尾部追加列表（首屏后向下滚动追加）。
// Clicks the load-more link whose href holds "page=", then sleeps "wait_after_click" (3000) ms.
bool op_load_more_via_url_param_xxxlutz(actions::ExecContext& ctx, const Json& p);
// 通过 URL 参数 ?page=N 方式在当前页继续加载。
// Pushes the address with "page" raised by one into the history, then sleeps "wait_after"
// (2000) ms.
bool op_load_more_via_url_param_venture(actions::ExecContext& ctx, const Json& p);
// 通过 URL 参数 &p=2/&p=3 等方式在当前页加载更多后续内容。
// Pushes the address with "p" raised by one, scrolls to the bottom, then sleeps
// "wait_after_click" (3000) ms.
bool op_load_more_via_url_param_vig(actions::ExecContext& ctx, const Json& p);

// ---- List extractors ------------------------------------------------------------------------
// Each runs its site's list script for at most item_limit cards and answers the item records
// (texts as shown on the page); a failed script gives an empty list and an error line.

Json extract_jd_list_items(actions::ExecContext& ctx, std::int64_t item_limit = 50,
                           const std::string& save_as = "jd_list_items");
Json extract_tb_list_items(actions::ExecContext& ctx, std::int64_t item_limit = 50,
                           const std::string& save_as = "tb_list_items");
Json extract_xhs_list_items(actions::ExecContext& ctx, std::int64_t item_limit = 50,
                            const std::string& save_as = "xhs_list_items");
Json extract_jysk_list_items(actions::ExecContext& ctx, std::int64_t item_limit = 50,
                             const std::string& save_as = "jysk_list_items");
Json extract_xxxlutz_list_items(actions::ExecContext& ctx, std::int64_t item_limit = 50,
                                const std::string& save_as = "xxxlutz_list_items");
Json extract_vig_list_items(actions::ExecContext& ctx, std::int64_t item_limit = 100,
                            const std::string& save_as = "vig_list_items");
Json extract_venture_list_items(actions::ExecContext& ctx, std::int64_t item_limit = 200,
                                const std::string& save_as = "venture_list_items");
// Amazon result cards reduced to {"asin", "title", "link" (absolute), "cover", "price",
// "rating", "rating_count", "badge", "delivery", "coupon", "is_prime"}.
Json extract_amazon_list_items(actions::ExecContext& ctx, std::int64_t item_limit = 60,
                               const std::string& save_as = "amazon_list_items");
// Douyin result cards reduced to {"title", "author", "likes", "cover", "publish_time",
// "duration", "content_type", "link" (absolute), "rawText"}.
Json extract_dy_list_items(actions::ExecContext& ctx, std::int64_t item_limit = 50,
                           const std::string& save_as = "dy_list_items");

// ---- The catalogue crawl strategies ---------------------------------------------------------

// The waits of a catalogue crawl; the defaults are the sites' own timing.
struct CatalogCaptureOptions {
  // The render wait after the start page opened (0 or more).
  std::chrono::seconds render_wait{10};
  // Scales every pause the crawl asks of the toolkit: the stepwise scrolls' pauses and the
  // pauses after a click or a load more (0 or more; 1 keeps the sites' timing). The expand step
  // sent to the executor keeps its own parameters.
  double wait_scale = 1.0;
};

namespace catalog {
struct CrawlRun;
struct Collected;
}  // namespace catalog

// The run frame of the nine catalogue crawls. run() resolves the task, logs the start lines,
// opens the start page with the context's fetcher, waits for it to render, builds an execution
// context on the fetcher's driver and hands it to the site's crawl, whose records become the
// result's pages. Once the page was asked for, the fetcher is closed on every path, a failure
// or an interrupt included; a failure then reaches the caller and no partial result is
// returned. Every log line begins with "[<class name>] ".
class CatalogCaptureCrawler : public CrawlerStrategy {
 public:
  // ValueError for a negative render wait or a scale that is negative or not finite.
  explicit CatalogCaptureCrawler(CatalogCaptureOptions options = {});

  CrawlerResult run(TaskInput task, std::int64_t page_limit, std::int64_t item_limit,
                    const CrawlerContext& ctx) final;

  const CatalogCaptureOptions& options() const { return options_; }

 private:
  // The class name that begins every log line.
  virtual std::string_view class_name() const = 0;
  // The start line's text between the prefix and the task's address ("Starting: ").
  virtual std::string_view start_text() const = 0;
  // The site's crawl of the open start page.
  virtual catalog::Collected crawl(const catalog::CrawlRun& run) const = 0;

  CatalogCaptureOptions options_;
};

// JD search result pages: expand, extract, merge by cover, next page.
class JDCatalogCaptureCrawler : public CatalogCaptureCrawler {
 public:
  static constexpr std::string_view kName = "jd_catalog_capture";
  using CatalogCaptureCrawler::CatalogCaptureCrawler;
  std::string name() const override { return std::string(kName); }

 private:
  std::string_view class_name() const override;
  std::string_view start_text() const override;
  catalog::Collected crawl(const catalog::CrawlRun& run) const override;
};

// Taobao search result pages: expand, extract, merge by cover, next page.
class TBCatalogCaptureCrawler : public CatalogCaptureCrawler {
 public:
  static constexpr std::string_view kName = "tb_catalog_capture";
  using CatalogCaptureCrawler::CatalogCaptureCrawler;
  std::string name() const override { return std::string(kName); }

 private:
  std::string_view class_name() const override;
  std::string_view start_text() const override;
  catalog::Collected crawl(const catalog::CrawlRun& run) const override;
};

// One Xiaohongshu note list page, expanded once and extracted as it is.
class XHSCatalogCaptureCrawler : public CatalogCaptureCrawler {
 public:
  static constexpr std::string_view kName = "xhs_catalog_capture";
  using CatalogCaptureCrawler::CatalogCaptureCrawler;
  std::string name() const override { return std::string(kName); }

 private:
  std::string_view class_name() const override;
  std::string_view start_text() const override;
  catalog::Collected crawl(const catalog::CrawlRun& run) const override;
};

// One Douyin result page, expanded once and extracted as it is.
class DYCatalogCaptureCrawler : public CatalogCaptureCrawler {
 public:
  static constexpr std::string_view kName = "dy_catalog_capture";
  using CatalogCaptureCrawler::CatalogCaptureCrawler;
  std::string name() const override { return std::string(kName); }

 private:
  std::string_view class_name() const override;
  std::string_view start_text() const override;
  catalog::Collected crawl(const catalog::CrawlRun& run) const override;
};

// Amazon result pages: stepwise scroll, extract, merge by ASIN (else link), next page.
class AmazonCatalogCaptureCrawler : public CatalogCaptureCrawler {
 public:
  static constexpr std::string_view kName = "amazon_catalog_capture";
  using CatalogCaptureCrawler::CatalogCaptureCrawler;
  std::string name() const override { return std::string(kName); }

 private:
  std::string_view class_name() const override;
  std::string_view start_text() const override;
  catalog::Collected crawl(const catalog::CrawlRun& run) const override;
};

// JYSK lists: scroll, extract, then the pager's next page, merged by cover.
class JYSKCatalogCaptureCrawler : public CatalogCaptureCrawler {
 public:
  static constexpr std::string_view kName = "jysk_catalog_capture";
  using CatalogCaptureCrawler::CatalogCaptureCrawler;
  std::string name() const override { return std::string(kName); }

 private:
  std::string_view class_name() const override;
  std::string_view start_text() const override;
  catalog::Collected crawl(const catalog::CrawlRun& run) const override;
};

// XXXLutz Austria lists: scroll, extract, then show more (else its page= link), merged by
// cover.
class XXXLutzATCatalogCaptureCrawler : public CatalogCaptureCrawler {
 public:
  static constexpr std::string_view kName = "xxxlutz_at_catalog_capture";
  using CatalogCaptureCrawler::CatalogCaptureCrawler;
  std::string name() const override { return std::string(kName); }

 private:
  std::string_view class_name() const override;
  std::string_view start_text() const override;
  catalog::Collected crawl(const catalog::CrawlRun& run) const override;
};

// Vig Furniture lists: scroll, extract, then load more (else the next "p" address), merged by
// cover.
class VigFurnitureCatalogCaptureCrawler : public CatalogCaptureCrawler {
 public:
  static constexpr std::string_view kName = "vigfurniture_catalog_capture";
  using CatalogCaptureCrawler::CatalogCaptureCrawler;
  std::string name() const override { return std::string(kName); }

 private:
  std::string_view class_name() const override;
  std::string_view start_text() const override;
  catalog::Collected crawl(const catalog::CrawlRun& run) const override;
};

// Venture Design lists: scroll loading, with the next "page" address when a turn finds
// nothing new; merged by cover.
class VentureDesignCatalogCaptureCrawler : public CatalogCaptureCrawler {
 public:
  static constexpr std::string_view kName = "venturedesign_catalog_capture";
  using CatalogCaptureCrawler::CatalogCaptureCrawler;
  std::string name() const override { return std::string(kName); }

 private:
  std::string_view class_name() const override;
  std::string_view start_text() const override;
  catalog::Collected crawl(const catalog::CrawlRun& run) const override;
};

}  // namespace gleanstack::crawler
