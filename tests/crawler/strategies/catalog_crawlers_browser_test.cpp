// The catalogue crawl strategies end to end on real Chromium: run by name through the crawl
// service, on the fixture sites, with the page opener, the executor and the expand operator.
// One run per family with its exact records, result maps and log lines.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "gleanstack/actions/executor.h"
#include "gleanstack/actions/operators/expand.h"
#include "gleanstack/actions/registry.h"
#include "gleanstack/browser/devtools_driver.h"
#include "gleanstack/crawler/crawler.h"
#include "gleanstack/crawler/document_opener.h"
#include "gleanstack/crawler/strategies/catalog_capture.h"
#include "gleanstack/receiver.h"
#include "tests/support/chromium.h"
#include "tests/support/http_server.h"
#include "tests/support/log_capture.h"

namespace gleanstack::crawler {
namespace {

using gleanstack::testing::LogCapture;
using Lines = std::vector<std::string>;

// No render wait, and the sites' pauses at a tenth: the fixture pages answer at once, and a
// next page that a click loads has come by the end of the pause after the click.
constexpr CatalogCaptureOptions kQuick{.render_wait = std::chrono::seconds(0), .wait_scale = 0.1};

// Builds the strategy with the short pauses and registers it under its own name. C has to be
// constructible from CatalogCaptureOptions.
template <class C>
void add(CrawlerRegistry& registry) {
  registry.register_strategy(std::make_shared<C>(kQuick));
}

// The web server is shared by the whole suite, while the driver, opener, registries and service
// are made anew for each test. A crawl closes its fetcher when it ends, and some tests crawl twice
// with the same service, so the opener has to be able to open a page again after it was closed.
class CatalogCrawl : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<gleanstack::testing::TestServer>();
    server_->start();
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    GLEANSTACK_REQUIRE_CHROMIUM();
    driver_ = std::make_shared<browser::DevtoolsDriver>(
        gleanstack::testing::shared_chromium().endpoint());
    opener_ = std::make_shared<DocumentOpener>(driver_);
    // The real expand operator, without its seconds-long pauses; the steps it was sent are
    // kept as they came.
    auto registry = std::make_shared<actions::ActionRegistry>();
    // The handler captures the fixture by pointer and writes to expand_params_, so the registry
    // must not be used after the fixture is gone. It is reached through the context given to
    // service_, which is itself a member.
    registry->register_spec(
        actions::ActionSpec{.name = "op_expand",
                            .description = "op_expand with short pauses",
                            .handler =
                                [this](actions::ExecContext& ctx, const Json& p) {
                                  // The parameters are recorded before the pauses are shortened on
                                  // a copy, so the tests compare what the strategy really sent and
                                  // not the values used here.
                                  expand_params_.push_back(p);
                                  Json quick = p;
                                  quick["pre_wait_ms"] = 0;
                                  quick["wait_after_scroll"] = 50;
                                  return actions::op_expand(ctx, quick);
                                },
                            .expose_to_llm = false});
    CrawlerContext ctx;
    ctx.fetcher = opener_;
    // The context and the executor share this one registry, so a step named op_expand reaches the
    // shortened handler whichever of the two looks it up.
    ctx.registry = registry;
    ctx.executor = std::make_shared<actions::ActionExecutor>(registry);
    // The site strategies with short pauses, found by name before the package's own.
    auto strategies = std::make_shared<CrawlerRegistry>();
    add<JDCatalogCaptureCrawler>(*strategies);
    add<TBCatalogCaptureCrawler>(*strategies);
    add<XHSCatalogCaptureCrawler>(*strategies);
    add<DYCatalogCaptureCrawler>(*strategies);
    add<AmazonCatalogCaptureCrawler>(*strategies);
    add<JYSKCatalogCaptureCrawler>(*strategies);
    add<XXXLutzATCatalogCaptureCrawler>(*strategies);
    add<VigFurnitureCatalogCaptureCrawler>(*strategies);
    add<VentureDesignCatalogCaptureCrawler>(*strategies);
    service_ = std::make_unique<CrawlerService>(ctx, strategies);
  }
  void TearDown() override {
    // gtest calls TearDown even when SetUp ended early, for example at the Chromium requirement,
    // and opener_ is still null then.
    if (opener_) opener_->close();
  }

  static std::string at(const std::string& path) { return server_->url(path); }

  CrawlerResult crawl(const std::string& strategy, const std::string& page, std::int64_t page_limit,
                      std::int64_t item_limit) {
    // The recorded parameters are cleared first, so that after a second crawl in the same test
    // they describe that run alone.
    expand_params_.clear();
    return service_->run(strategy, Collector().collect(at("/sites/" + page), "products"),
                         page_limit, item_limit);
  }

  // The start lines and the opened-page line of a run of `class_name` on `page`.
  static Lines start_lines(const std::string& class_name, const std::string& start_text,
                           const CrawlerResult& result, const std::string& page,
                           const std::string& limits) {
    const std::string prefix = "[" + class_name + "] ";
    // The opened address and the HTML size are taken from the result, since the size depends on
    // the page as the browser rendered it. The comparison thus proves that the log agrees with the
    // returned first page, not that the size has a fixed value.
    return {prefix + start_text + at("/sites/" + page), prefix + "Target: products",
            prefix + "Limits: " + limits,
            prefix + "Opened page: " + result.first["url"].get<std::string>() + " (html " +
                std::to_string(result.first["html"].get<std::string>().size()) + " bytes)"};
  }

  // The lines that begin with one of the prefixes, in order.
  static Lines lines_of(const LogCapture& logs, const std::vector<std::string>& prefixes) {
    Lines out;
    for (const auto& text : logs.texts()) {
      for (const auto& prefix : prefixes) {
        if (text.starts_with(prefix)) {
          out.push_back(text);
          // A line is taken at its first matching prefix; without the break, a line that matches
          // two prefixes would appear twice.
          break;
        }
      }
    }
    return out;
  }

  // Takes the first list by value, so it can be extended in place and the caller's list stays as
  // it was.
  static Lines concat(Lines a, const Lines& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  // Static because gtest builds a new fixture object for each test, while the server has to last
  // from SetUpTestSuite to TearDownTestSuite.
  inline static std::unique_ptr<gleanstack::testing::TestServer> server_;
  // Kept next to the opener that shares it, so a test can still ask the driver whether it is
  // running after the crawl has closed the fetcher.
  std::shared_ptr<browser::DevtoolsDriver> driver_;
  std::shared_ptr<DocumentOpener> opener_;
  std::unique_ptr<CrawlerService> service_;
  std::vector<Json> expand_params_;
};

// ---- paged: JD ----

TEST_F(CatalogCrawl, PagedCrawlMergesPagesUntilTheNextControlIsGone) {
  // The capture has to exist before the crawl starts, as it is the source of the log lines
  // compared at the end.
  LogCapture logs;
  const CrawlerResult result = crawl("jd_catalog_capture", "jd/pages.html", 5, 100);

  // The index is the card's place in the extraction of its own page, not in the merged result, so
  // it starts again on each page and skips dropped cards. Page 2 yields 1 and 2 because the known
  // card held 0, and page 3 starts at 0 again.
  const auto card = [](int index, const std::string& sku, const std::string& title,
                       const std::string& cover) {
    return Json{{"index", index},
                {"platform", "jd"},
                {"sku", sku},
                {"title", title},
                {"cover", at("/sites/jd/img/" + cover + ".jpg")},
                {"link", at("/sites/jd/item/" + sku + ".html")},
                {"shop", ""},
                {"price", ""},
                {"sales", ""},
                {"desc", ""},
                {"jd_tags", Json::array()}};
  };
  EXPECT_EQ(result.first["url"], at("/sites/jd/pages.html"));
  // Page 1 drops the card without a cover and the repeated cover; page 2 the known one.
  EXPECT_EQ(result.pages, (Json{card(0, "2001", "Kettle", "a"), card(1, "2002", "Toaster", "b"),
                                card(1, "2005", "Mixer", "c"), card(2, "2006", "Juicer", "d"),
                                card(0, "2007", "Grill", "e")}));
  // The plan repeats the limits that were asked for, not what was reached. It holds no expand
  // steps, although one ran on each page.
  EXPECT_EQ(result.plan,
            (Json{{"strategy", "jd_catalog_capture"}, {"page_limit", 5}, {"item_limit", 100}}));
  // Three pages are counted although five were allowed, because the crawl ends when the next
  // control is missing. The five items are the 2, 2 and 1 new cards of those pages.
  EXPECT_EQ(result.report, (Json{{"pages_crawled", 3}, {"extracted_items", 5}}));
  EXPECT_EQ(result.extras, (Json{{"strategy", "jd_catalog_capture"},
                                 {"total_items", 5},
                                 {"note", "pages 字段为京东商品结构化数据，无需后续 parser"}}));
  // One expand step for one page before each extraction.
  EXPECT_EQ(expand_params_, (std::vector<Json>(3, build_expand_steps(1)["steps"][0]["params"])));

  const std::string p = "[JDCatalogCaptureCrawler] ";
  const std::string next = "[op_click_next_page_jd_tb] ";
  // In the page lines, "found" counts the extracted cards and "added" those left after the cover
  // checks: page 1 finds 4, loses one without a cover and one repeat, and adds 2. The failed click
  // is logged by the operation first, and the crawl then draws its conclusion with "No more
  // pages".
  EXPECT_EQ(
      lines_of(logs, {p, next, "[CatalogCapture] "}),
      concat(start_lines("JDCatalogCaptureCrawler", "Starting JD catalog capture: ", result,
                         "jd/pages.html", "page_limit=5, item_limit=100"),
             {"[CatalogCapture] Sleep 0s after open for full rendering...", p + "Processing page 1",
              p + "Page 1: found 4 items, added 2 new, total unique: 2", p + "Trying next page...",
              next + "Clicked next page (jd)", p + "Processing page 2",
              p + "Page 2: found 3 items, added 2 new, total unique: 4", p + "Trying next page...",
              next + "Clicked next page (jd)", p + "Processing page 3",
              p + "Page 3: found 1 items, added 1 new, total unique: 5", p + "Trying next page...",
              next + "Failed: not_found", p + "No more pages", p + "Finished: 5 items from 3 pages",
              p + "Fetcher closed"}));
  EXPECT_FALSE(driver_->is_running().value_or(true));  // the fetcher closed the browser
}

TEST_F(CatalogCrawl, PagedCrawlStopsAtThePageAndItemLimits) {
  struct Case {
    std::int64_t page_limit, item_limit;
    std::vector<std::string> skus;
    std::int64_t pages_crawled;
    Lines tail;  // the crawl's lines from the last page's summary on
  };
  const std::string p = "[JDCatalogCaptureCrawler] ";
  const std::vector<Case> cases = {
      // The last allowed page still clicks next; the page reached is not read.
      {2,
       100,
       {"2001", "2002", "2005", "2006"},
       2,
       {p + "Page 2: found 3 items, added 2 new, total unique: 4", p + "Trying next page...",
        p + "Finished: 4 items from 2 pages"}},
      // The item limit mid-page: the rest of the page is dropped, no click follows.
      {5,
       3,
       {"2001", "2002", "2005"},
       2,
       {p + "Page 2: found 3 items, added 1 new, total unique: 3",
        p + "Finished: 3 items from 2 pages"}},
  };
  // Both cases run on one fixture, so the second crawl starts after the first has closed the
  // fetcher. With an item limit of 3, page 1 supplies 2 cards and page 2 has room for just one
  // more, so 2006 is missing from the second list.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.page_limit) + " pages, " + std::to_string(c.item_limit) +
                 " items");
    LogCapture logs;
    const CrawlerResult result =
        crawl("jd_catalog_capture", "jd/pages.html", c.page_limit, c.item_limit);
    std::vector<std::string> skus;
    for (const Json& item : result.pages) skus.push_back(item["sku"]);
    EXPECT_EQ(skus, c.skus);
    EXPECT_EQ(result.report,
              (Json{{"pages_crawled", c.pages_crawled}, {"extracted_items", c.skus.size()}}));
    Lines lines = lines_of(logs, {p});
    // The size must be strictly greater, since one line is removed before the tail is cut off.
    // Otherwise the iterator arithmetic below could step in front of the first line.
    ASSERT_GT(lines.size(), c.tail.size());
    // Removes the closing "Fetcher closed" line, which is not part of the tails; it is checked
    // separately against the last line of the whole log.
    lines.pop_back();
    EXPECT_EQ(Lines(lines.end() - static_cast<long>(c.tail.size()), lines.end()), c.tail);
    EXPECT_EQ(logs.texts().back(), p + "Fetcher closed");
  }
}

TEST_F(CatalogCrawl, TaobaoCrawlFollowsTheNextButtonToEachPage) {
  LogCapture logs;
  const CrawlerResult result = crawl("tb_catalog_capture", "tb/pages.html", 5, 100);
  // Comparing the ids in order is enough to show which cards survived and that pages were merged
  // in the order they were read: 31 and 32 from page 1, 34 from page 2, 35 and 36 from page 3.
  Json ids = Json::array();
  for (const Json& item : result.pages) ids.push_back(item["item_id"]);
  // Page 1 drops the card without a cover, page 2 the known one; the last button is disabled.
  EXPECT_EQ(ids, (Json{"31", "32", "34", "35", "36"}));
  EXPECT_EQ(result.report, (Json{{"pages_crawled", 3}, {"extracted_items", 5}}));
  const std::string p = "[TBCatalogCaptureCrawler] ";
  const std::string next = "[op_click_next_page_jd_tb] ";
  Lines lines = lines_of(logs, {p, next});
  // The first four lines are the start, target, limits and opened-page lines, which this test
  // leaves out. Without this check, begin() + 4 could point past the end.
  ASSERT_GE(lines.size(), 4u);
  // The same click operation serves JD and Taobao and names the site it recognised in its line.
  // Here a disabled button ends the crawl as tb_disabled, where the JD crawl ends with not_found.
  EXPECT_EQ(
      Lines(lines.begin() + 4, lines.end()),
      (Lines{p + "Processing page 1", p + "Page 1: found 3 items, added 2 new, total unique: 2",
             p + "Trying next page...", next + "Clicked next page (tb)", p + "Processing page 2",
             p + "Page 2: found 2 items, added 1 new, total unique: 3", p + "Trying next page...",
             next + "Clicked next page (tb)", p + "Processing page 3",
             p + "Page 3: found 2 items, added 2 new, total unique: 5", p + "Trying next page...",
             next + "Failed: tb_disabled", p + "No more pages",
             p + "Finished: 5 items from 3 pages", p + "Fetcher closed"}));
}

// ---- Amazon ----

TEST_F(CatalogCrawl, AmazonKeepsEachProductOnceUntilTheNextLinkIsDisabled) {
  LogCapture logs;
  const CrawlerResult result = crawl("amazon_catalog_capture", "amazon/pages.html", 5, 100);

  // The link is expected as a full address, but the cover as a path without a host. These records
  // carry neither an index nor a platform, unlike those of the JD crawl.
  const auto card = [](const std::string& asin, const std::string& title) {
    return Json{{"asin", asin},
                {"title", title},
                {"link", at("/dp/" + asin)},
                {"cover", "/sites/amazon/img/" + asin + ".jpg"},
                {"price", ""},
                {"rating", ""},
                {"rating_count", ""},
                {"badge", ""},
                {"delivery", ""},
                {"coupon", ""},
                {"is_prime", false}};
  };
  // Each next link loads its page; the last page's link is disabled.
  EXPECT_EQ(result.pages,
            (Json{card("B101", "Mouse"), card("B102", "Keyboard"), card("B103", "Cable"),
                  card("B104", "Lamp"), card("B105", "Desk"), card("B106", "Chair")}));
  EXPECT_EQ(result.plan,
            (Json{{"strategy", "amazon_catalog_capture"}, {"page_limit", 5}, {"item_limit", 100}}));
  // The pages show 3, 3 and 1 products, but one on page 2 is already known, so the merged total is
  // 3 + 2 + 1 = 6.
  EXPECT_EQ(result.report, (Json{{"pages_crawled", 3}, {"extracted_items", 6}}));
  EXPECT_EQ(result.extras, (Json{{"strategy", "amazon_catalog_capture"},
                                 {"total_items", 6},
                                 {"note", "pages 字段为亚马逊商品结构化数据，无需后续 parser"}}));
  // This crawl sends no expand step at all, while the JD crawl sends one before each extraction.
  EXPECT_TRUE(expand_params_.empty());

  const std::string p = "[AmazonCatalogCaptureCrawler] ";
  const std::string next = "[op_click_next_page_amazon] ";
  // The reason travels from the click operation to the crawl: the "disabled" in the operation's
  // line is repeated in the crawl's "Pagination stopped" line.
  EXPECT_EQ(
      lines_of(logs, {p, next}),
      concat(start_lines("AmazonCatalogCaptureCrawler", "Starting: ", result, "amazon/pages.html",
                         "page_limit=5, item_limit=100"),
             {p + "Processing page 1", p + "Page 1: found 3 items, added 3 new, total unique: 3",
              p + "Trying next page...", next + "Clicked next page", p + "Processing page 2",
              p + "Page 2: found 3 items, added 2 new, total unique: 5", p + "Trying next page...",
              next + "Clicked next page", p + "Processing page 3",
              p + "Page 3: found 1 items, added 1 new, total unique: 6", p + "Trying next page...",
              next + "No next page: disabled", p + "Pagination stopped: disabled",
              p + "Finished: 6 items from 3 pages", p + "Fetcher closed"}));
}

// ---- single-page expand: Xiaohongshu ----

TEST_F(CatalogCrawl, ExpandCrawlReadsTheFeedOnceItStoppedGrowing) {
  LogCapture logs;
  const CrawlerResult result = crawl("xhs_catalog_capture", "xhs/feed.html", 1, 100);

  // Four notes, and two more twice while the expand step scrolled.
  Json notes = Json::array();
  // The feed is extracted once, after it has grown, so the index runs from 0 to 7 without gaps.
  // For k = 3 this gives note n3 with index 2 and likes "30", which stay text.
  for (int k = 1; k <= 8; ++k) {
    const std::string n = std::to_string(k);
    notes.push_back(Json{{"index", k - 1},
                         {"platform", "xhs"},
                         {"note_id", "n" + n},
                         {"title", "Note " + n},
                         {"cover", at("/sites/xhs/img/n" + n + ".webp")},
                         {"link", at("/explore/n" + n)},
                         {"author", "Author " + n},
                         {"likes", std::to_string(k * 10)}});
  }
  EXPECT_EQ(result.pages, notes);
  const Json steps = build_expand_steps(1)["steps"];
  // Here the plan does include the expand steps, exactly as build_expand_steps(1) returns them,
  // before the test's handler shortens any pause.
  EXPECT_EQ(result.plan, (Json{{"strategy", "xhs_catalog_capture"},
                               {"page_limit", 1},
                               {"item_limit", 100},
                               {"expand_steps", steps}}));
  // A single entry shows that the expand step ran once for the whole crawl.
  EXPECT_EQ(expand_params_, (std::vector<Json>{steps[0]["params"]}));
  // The two keys are the expand outcome and the item count. There is no pages_crawled, because
  // this crawl stays on one page.
  ASSERT_EQ(result.report.size(), 2u);
  ASSERT_EQ(result.report["expand"].size(), 1u);
  const Json& step = result.report["expand"][0];
  EXPECT_EQ(step["name"], "op_expand");
  EXPECT_EQ(step["ok"], true) << step;
  // The step was sent with a null load_more_selector, so there is no control to click and the feed
  // grows by scrolling alone.
  EXPECT_EQ(step["result"]["clicked"], 0);
  EXPECT_EQ(step["result"]["scrolled"], 3);  // three scrolls for one page
  EXPECT_EQ(result.report["extracted_items"], 8);
  EXPECT_EQ(result.extras, (Json{{"strategy", "xhs_catalog_capture"},
                                 {"total_items", 8},
                                 {"note", "pages 字段为小红书笔记结构化数据，无需后续 parser"}}));

  const std::string p = "[XHSCatalogCaptureCrawler] ";
  // The order of the lines shows that extraction begins only after the expand step has finished;
  // an earlier read would miss the notes that scrolling adds.
  EXPECT_EQ(lines_of(logs, {p, "[extract_xhs_list_items] "}),
            concat(start_lines("XHSCatalogCaptureCrawler", "Starting XHS catalog capture: ", result,
                               "xhs/feed.html", "page_limit=1, item_limit=100"),
                   {p + "Expand (op_expand) finished",
                    "[extract_xhs_list_items] Extracting up to 100 XHS items...",
                    "[extract_xhs_list_items] extracted=8",
                    p + "Extracted 8 XHS items from list page", p + "Fetcher closed"}));

  // The item limit caps the one extraction.
  const CrawlerResult capped = crawl("xhs_catalog_capture", "xhs/feed.html", 1, 5);
  // The expected value is the first five notes of the same list, so the limit has to cut from the
  // end and leave order and indices alone.
  EXPECT_EQ(capped.pages, Json(notes.begin(), notes.begin() + 5));
  EXPECT_EQ(capped.extras["total_items"], 5);
}

// ---- scroll and more: XXXLutz Austria ----

TEST_F(CatalogCrawl, ScrollAndMoreCrawlEndsWhenTheMoreLinkIsGone) {
  LogCapture logs;
  const CrawlerResult result = crawl("xxxlutz_at_catalog_capture", "xxxlutz/more.html", 10, 100);

  // An empty cover name stays an empty string; passing it through at() would yield an address that
  // names no image.
  const auto tile = [](int index, const std::string& id, const std::string& title,
                       const std::string& cover) {
    return Json{{"index", index},
                {"platform", "xxxlutz"},
                {"product_id", id},
                {"brand", ""},
                {"title", title},
                {"cover", cover.empty() ? "" : at("/sites/xxxlutz/img/" + cover + ".jpg")},
                {"link", at("/sites/xxxlutz/p/" + id)},
                {"price", ""}};
  };
  // The first tiles as they came (a repeated cover and one without), then the new covers of
  // the two later batches.
  EXPECT_EQ(result.pages, (Json{tile(0, "P1", "Sofa", "l1"), tile(1, "P2", "Bed", "l2"),
                                tile(2, "P3", "Sofa twin", "l1"), tile(3, "P4", "Lamp", ""),
                                tile(5, "P6", "Chair", "l6"), tile(7, "P8", "Shelf", "l8"),
                                tile(8, "P9", "Desk", "l9")}));
  EXPECT_EQ(
      result.plan,
      (Json{{"strategy", "xxxlutz_at_catalog_capture"}, {"page_limit", 10}, {"item_limit", 100}}));
  // The list is read again in full after each batch, giving 4, 8 and 9 tiles, so the index is the
  // place in the whole list. The first four are all kept, the second read adds those at 5 and 7,
  // and the third adds the one at 8: 4 + 2 + 1 = 7.
  EXPECT_EQ(result.report, (Json{{"extracted_items", 7}}));
  EXPECT_EQ(result.extras, (Json{{"strategy", "xxxlutz_at_catalog_capture"}}));

  // The crawl writes no line of its own between the frame's: only the extractor's, once for
  // the start page and once for each of the two batches.
  const std::string p = "[XXXLutzATCatalogCaptureCrawler] ";
  const std::string x = "[extract_xxxlutz_list_items] ";
  // Ten pages were allowed, yet three extractions are expected, because the crawl ends once the
  // more link is gone.
  EXPECT_EQ(lines_of(logs, {p, x}),
            concat(start_lines("XXXLutzATCatalogCaptureCrawler", "Starting: ", result,
                               "xxxlutz/more.html", "page_limit=10, item_limit=100"),
                   {x + "Extracting up to 100 XXXLutz items...", x + "extracted=4",
                    x + "Extracting up to 100 XXXLutz items...", x + "extracted=8",
                    x + "Extracting up to 100 XXXLutz items...", x + "extracted=9",
                    p + "Fetcher closed"}));
}

// ---- scroll and more: JYSK and Vig Furniture ----

TEST_F(CatalogCrawl, JyskCrawlReadsEveryPageThatTheNextLinkLoads) {
  const CrawlerResult result = crawl("jysk_catalog_capture", "jysk/pages.html", 5, 100);
  Json skus = Json::array();
  for (const Json& item : result.pages) skus.push_back(item["sku"]);
  // The repeated bed of page 2 is kept once; the last page's next link is disabled.
  EXPECT_EQ(skus, (Json{"3101", "3102", "3103", "3104", "3105"}));
  EXPECT_EQ(result.report, (Json{{"extracted_items", 5}}));
  // One full cover address, taken from the last item, shows that covers are still resolved after
  // the page has changed several times.
  EXPECT_EQ(result.pages.back()["cover"], at("/sites/jysk/img/j5.jpg"));
}

TEST_F(CatalogCrawl, VigCrawlReadsEveryPageThatTheShowMoreButtonLoads) {
  const CrawlerResult result = crawl("vigfurniture_catalog_capture", "vig/pages.html", 3, 100);
  Json links = Json::array();
  for (const Json& item : result.pages) links.push_back(item["link"]);
  // The links are compared in page order, so a page that was skipped, read twice or merged out of
  // turn would change the list.
  EXPECT_EQ(links, (Json{at("/sites/vig/p/VG-1.html"), at("/sites/vig/p/VG-2.html"),
                         at("/sites/vig/p/VG-3.html"), at("/sites/vig/p/VG-4.html"),
                         at("/sites/vig/p/VG-5.html")}));
  EXPECT_EQ(result.report, (Json{{"extracted_items", 5}}));
}

// ---- Venture Design ----

TEST_F(CatalogCrawl, VentureCrawlMovesThePageOnWhenScrollingBringsNothingNew) {
  LogCapture logs;
  const CrawlerResult result = crawl("venturedesign_catalog_capture", "venture/pages.html", 4, 100);

  // The cover name also forms the link, so "Chair again" shares both with "Chair" and differs only
  // in title and index. Both stay, because they come from the start page, where repeated covers
  // are not filtered.
  const auto article = [](int index, const std::string& title, const std::string& cover) {
    return Json{{"index", index},
                {"platform", "venturedesign"},
                {"brand", "Venture"},
                {"title", title},
                {"cover", at("/sites/venture/img/" + cover + ".jpg")},
                {"link", at("/sites/venture/p/" + cover)}};
  };
  // The start page as it came once it stopped growing, then the new cover of page 2; pages 3
  // and 4 bring nothing.
  EXPECT_EQ(result.pages, (Json{article(0, "Chair", "c1"), article(1, "Table", "c2"),
                                article(2, "Chair again", "c1"), article(3, "Sofa", "c4"),
                                article(4, "Stool", "c5")}));
  EXPECT_EQ(result.plan, (Json{{"strategy", "venturedesign_catalog_capture"},
                               {"page_limit", 4},
                               {"item_limit", 100}}));
  // The four articles of the start page and one new cover make five, although the extractor
  // reports up to six articles. The sixth adds no record of its own.
  EXPECT_EQ(result.report, (Json{{"extracted_items", 5}}));
  EXPECT_EQ(result.extras, (Json{{"strategy", "venturedesign_catalog_capture"}}));

  const std::string p = "[VentureDesignCatalogCaptureCrawler] ";
  const std::string x = "[extract_venture_list_items] ";
  Lines expected = start_lines("VentureDesignCatalogCaptureCrawler", "Starting: ", result,
                               "venture/pages.html", "page_limit=4, item_limit=100");
  // One entry per extraction, in order. The second 4 is the read that found no growth, after which
  // the page is moved on and the count rises to 6. The remaining reads stay at 6, which is how the
  // crawl ends without new records from pages 3 and 4.
  for (const int found : {4, 4, 6, 6, 6, 6, 6}) {
    expected.push_back(x + "Extracting up to 100 VentureDesign items...");
    expected.push_back(x + "extracted=" + std::to_string(found));
  }
  expected.push_back(p + "Fetcher closed");
  // The extractor's lines are compared together with the crawl's own, so an extra or missing
  // extraction fails the test even when the records are the same.
  EXPECT_EQ(lines_of(logs, {p, x}), expected);
}

}  // namespace
}  // namespace gleanstack::crawler
