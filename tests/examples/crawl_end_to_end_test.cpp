#include <gtest/gtest.h>

#include <set>

#include "gleanstack/actions/executor.h"
#include "gleanstack/actions/operators/shallow_cards.h"
#include "gleanstack/browser/devtools_driver.h"
#include "gleanstack/core/files.h"
#include "gleanstack/crawler/crawler.h"
#include "gleanstack/crawler/document_opener.h"
#include "gleanstack/llm/recipe_store.h"
#include "gleanstack/receiver.h"
#include "tests/support/chromium.h"
#include "tests/support/http_server.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace gleanstack {
namespace {

using testing::TempDir;
using testing::TestServer;

const std::vector<std::string> kTitles = {
    "Oak Dining Chair",      "Walnut Coffee Table", "Linen Sofa, 3 Seats",  "Rattan Pendant Lamp",
    "Wool Area Rug 160×230", "Pine Bookshelf",      "Velvet Armchair",      "Ceramic Table Lamp",
    "Teak Garden Bench",     "Marble Side Table",   "Cotton Throw Blanket", "Bamboo Storage Box"};

const Json kFallbackPlan = Json::parse(R"({
  "strategy_type": "list_only",
  "list": {"operator": "op_list_shallow", "as_key": "list_items", "item_selector": "a",
           "fields": ["title", "link"], "item_limit": 100},
  "detail": {"enabled": false, "mode": "visit_each", "from_key": "", "operator": "op_visit_each",
             "params": {}},
  "pagination": {"enabled": false, "operator": "op_paginate", "strategy": "auto",
                 "next_selector": null, "load_more_selector": null, "click_next_selector": null,
                 "click_load_more_selector": null, "url_param": null, "scroll_repeat": 0,
                 "params": {}},
  "scratch_keys": {}, "notes": ""})");

// Every sample-shop card, in page order, with its absolute product address.
void expect_shop_records(const Json& pages, const std::string& base) {
  ASSERT_TRUE(pages.is_array());
  ASSERT_EQ(pages.size(), kTitles.size());
  std::set<std::string> links;
  for (std::size_t i = 0; i < kTitles.size(); ++i) {
    EXPECT_EQ(pages[i]["index"], static_cast<int>(i));
    EXPECT_EQ(pages[i]["title"], kTitles[i]);
    const std::string link = pages[i]["link"].get<std::string>();
    EXPECT_TRUE(link.starts_with(base + "/products/")) << link;
    EXPECT_TRUE(link.ends_with(".html")) << link;
    links.insert(link);
  }
  EXPECT_EQ(links.size(), kTitles.size());
}

TEST(CrawlEndToEnd, DefaultStrategyCollectsTheSampleShop) {
  GLEANSTACK_REQUIRE_CHROMIUM();
  TestServer shop(GLEANSTACK_SAMPLE_SHOP_DIR);
  shop.start();
  TempDir plans;

  auto driver = std::make_shared<browser::DevtoolsDriver>(testing::shared_chromium().endpoint());
  auto opener = std::make_shared<crawler::DocumentOpener>(driver);
  auto registry = std::make_shared<actions::ActionRegistry>();
  registry->register_all(actions::SHALLOW_CARDS_SPECS);
  crawler::CrawlerContext ctx;
  ctx.fetcher = opener;
  ctx.registry = registry;
  ctx.executor = std::make_shared<actions::ActionExecutor>(registry);
  ctx.recipe_store = std::make_shared<llm::PlanConfigCache>(plans.path());
  // The default strategy without its render waits: the page is static.
  auto strategies = std::make_shared<crawler::CrawlerRegistry>();
  strategies->register_strategy(std::make_shared<crawler::CODDetailCrawler>(0));
  crawler::CrawlerService service(ctx, strategies);

  const std::string start = shop.url("/index.html");
  const crawler::CrawlerResult result =
      service.run("cod_detail", Collector().collect(start, "product cards"), 5, 100);

  EXPECT_EQ(result.first["url"], start);
  EXPECT_EQ(result.first["title"], "Sample Shop · Furniture");
  expect_shop_records(result.pages, "http://127.0.0.1:" + std::to_string(shop.port()));
  EXPECT_EQ(result.plan, kFallbackPlan);
  ASSERT_TRUE(result.report.is_array());
  ASSERT_EQ(result.report.size(), 1u);
  EXPECT_EQ(result.report[0]["result"]["extracted"], 12);
  EXPECT_TRUE(result.extras.contains("schemas"));
  EXPECT_TRUE(result.extras.contains("first_detail_dom_for_planning"));
  EXPECT_FALSE(driver->is_running().value_or(true));  // the fetcher closed the browser

  // The fallback plan is cached under the shop's host for the next run.
  const auto cached = ctx.recipe_store->load(start);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->to_dict()["list"], kFallbackPlan["list"]);
  EXPECT_EQ(parse_json_lenient(read_file(ctx.recipe_store->path_for(start))), kFallbackPlan);
}

TEST(CrawlEndToEnd, DemoProgramPrintsTheShopAsJson) {
  GLEANSTACK_REQUIRE_CHROMIUM();
  TempDir plans;
  // The browser the demo starts keeps its temporary files in a folder that goes with the test.
  TempDir browser_tmp("gsd", testing::browser_temp_parent());
  const testing::ScopedEnv tmpdir("TMPDIR", browser_tmp.path().string());
  const auto out = testing::run_program(
      {GLEANSTACK_DEMO_PROGRAM, "--plan-cache", plans.path().string(), "--items", "50"});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  const Json result = parse_json_lenient(out.out);
  const std::string url = result["first"]["url"].get<std::string>();
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
  expect_shop_records(result["pages"], url.substr(0, url.find("/index.html")));
  EXPECT_EQ(result["plan"]["list"]["item_limit"], 50);
  EXPECT_NE(out.out.find("Wool Area Rug 160×230"), std::string::npos);  // non-ASCII kept
  int plan_files = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(plans.path())) ++plan_files;
  EXPECT_EQ(plan_files, 1);
}

TEST(CrawlEndToEnd, DemoProgramRejectsBadArguments) {
  const auto out = testing::run_program({GLEANSTACK_DEMO_PROGRAM, "--pages", "zero"});
  EXPECT_EQ(out.exit_code, 2);
  EXPECT_NE(out.err.find("--pages needs a whole number"), std::string::npos) << out.err;
  EXPECT_TRUE(out.out.empty());
}

}  // namespace
}  // namespace gleanstack
