// The paged catalogue crawls on the sites' own waits, on real Chromium: every next control of
// the fixture sites loads the next page, and each crawl reads three pages and keeps every item.
#include <gtest/gtest.h>

#include <memory>
#include <string>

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

namespace gleanstack::crawler {
namespace {

// The sites' waits after every click and scroll step; no render wait after the start page
// opened, which plays no part here.
constexpr CatalogCaptureOptions kSiteWaits{.render_wait = std::chrono::seconds(0)};

// Runs six site strategies through a CrawlerService against fixture pages that a local test server
// serves and a shared Chromium loads. One server lives for the whole suite, while SetUp builds a
// new driver, opener, action registry and service for each test. A test calls crawl, which turns a
// fixture path into a collected address and runs the strategy of that name under a page limit. It
// then compares one field of the returned records, in order, and in some tests the whole report.
class SiteWaitCrawl : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<gleanstack::testing::TestServer>();
    server_->start();
  }
  // The server is a static member, so without this reset it would live on until the program's
  // static objects are destroyed.
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    // Stands first because the driver built next asks the shared Chromium for its endpoint.
    GLEANSTACK_REQUIRE_CHROMIUM();
    driver_ = std::make_shared<browser::DevtoolsDriver>(
        gleanstack::testing::shared_chromium().endpoint());
    opener_ = std::make_shared<DocumentOpener>(driver_);
    auto registry = std::make_shared<actions::ActionRegistry>();
    registry->register_all(actions::EXPAND_SPECS);  // the real expand step and its waits
    CrawlerContext ctx;
    ctx.fetcher = opener_;
    ctx.registry = registry;
    // The executor and the context share one registry, so both see the same expand step.
    ctx.executor = std::make_shared<actions::ActionExecutor>(registry);
    auto strategies = std::make_shared<CrawlerRegistry>();
    strategies->register_strategy(std::make_shared<JDCatalogCaptureCrawler>(kSiteWaits));
    strategies->register_strategy(std::make_shared<TBCatalogCaptureCrawler>(kSiteWaits));
    strategies->register_strategy(std::make_shared<AmazonCatalogCaptureCrawler>(kSiteWaits));
    strategies->register_strategy(std::make_shared<JYSKCatalogCaptureCrawler>(kSiteWaits));
    strategies->register_strategy(std::make_shared<XXXLutzATCatalogCaptureCrawler>(kSiteWaits));
    strategies->register_strategy(std::make_shared<VigFurnitureCatalogCaptureCrawler>(kSiteWaits));
    service_ = std::make_unique<CrawlerService>(ctx, strategies);
  }
  void TearDown() override {
    // GoogleTest calls TearDown even when SetUp stopped early, so the opener may still be null
    // here.
    if (opener_) opener_->close();
  }

  static std::string at(const std::string& path) { return server_->url(path); }

  // The values of `field` of the crawl's records, in order.
  static Json field_of(const CrawlerResult& result, const char* field) {
    // Starting from an explicit array makes a crawl without records compare as [] and not as null.
    Json out = Json::array();
    for (const Json& item : result.pages) out.push_back(item[field]);
    return out;
  }

  CrawlerResult crawl(const std::string& strategy, const std::string& page,
                      std::int64_t page_limit) {
    return service_->run(strategy, Collector().collect(at("/sites/" + page), "products"),
                         page_limit, 100);
  }

  inline static std::unique_ptr<gleanstack::testing::TestServer> server_;
  std::shared_ptr<browser::DevtoolsDriver> driver_;
  std::shared_ptr<DocumentOpener> opener_;
  std::unique_ptr<CrawlerService> service_;
};

TEST_F(SiteWaitCrawl, JD) {
  const CrawlerResult result = crawl("jd_catalog_capture", "jd/pages.html", 5);
  EXPECT_EQ(field_of(result, "sku"), (Json{"2001", "2002", "2005", "2006", "2007"}));
  // The limit is 5 but three pages are read, so this crawl ends because the pages run out.
  // Equality covers the whole report, so a further key in it would fail the test too.
  EXPECT_EQ(result.report, (Json{{"pages_crawled", 3}, {"extracted_items", 5}}));
}

TEST_F(SiteWaitCrawl, Taobao) {
  const CrawlerResult result = crawl("tb_catalog_capture", "tb/pages.html", 5);
  EXPECT_EQ(field_of(result, "item_id"), (Json{"31", "32", "34", "35", "36"}));
  EXPECT_EQ(result.report, (Json{{"pages_crawled", 3}, {"extracted_items", 5}}));
}

TEST_F(SiteWaitCrawl, Amazon) {
  const CrawlerResult result = crawl("amazon_catalog_capture", "amazon/pages.html", 5);
  EXPECT_EQ(field_of(result, "asin"), (Json{"B101", "B102", "B103", "B104", "B105", "B106"}));
  EXPECT_EQ(result.report, (Json{{"pages_crawled", 3}, {"extracted_items", 6}}));
}

TEST_F(SiteWaitCrawl, JYSK) {
  const CrawlerResult result = crawl("jysk_catalog_capture", "jysk/pages.html", 5);
  EXPECT_EQ(field_of(result, "sku"), (Json{"3101", "3102", "3103", "3104", "3105"}));
}

TEST_F(SiteWaitCrawl, XXXLutz) {
  const CrawlerResult result = crawl("xxxlutz_at_catalog_capture", "xxxlutz/more.html", 5);
  EXPECT_EQ(field_of(result, "product_id"), (Json{"P1", "P2", "P3", "P4", "P6", "P8", "P9"}));
}

TEST_F(SiteWaitCrawl, VigFurniture) {
  // The limit equals the three pages read, so here, unlike in the other crawls, it could end the
  // crawl by itself.
  const CrawlerResult result = crawl("vigfurniture_catalog_capture", "vig/pages.html", 3);
  Json links = Json::array();
  for (const char* id : {"VG-1", "VG-2", "VG-3", "VG-4", "VG-5"}) {
    // Records carry absolute links, so the expected ones are built on the running server's
    // address: VG-1 becomes /sites/vig/p/VG-1.html there.
    links.push_back(at("/sites/vig/p/" + std::string(id) + ".html"));
  }
  EXPECT_EQ(field_of(result, "link"), links);
}

}  // namespace
}  // namespace gleanstack::crawler
