// The demo program with the strategies the crawl service finds: --help lists them, and a site
// strategy runs on the address given, with the sites' own waits.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "gleanstack/core/json.h"
#include "tests/examples/demo_folders.h"
#include "tests/support/chromium.h"
#include "tests/support/http_server.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace gleanstack {
namespace {

using testing::TempDir;

using testing::demo_folders;

TEST(DemoStrategies, HelpListsTheStrategiesTheServiceFound) {
  const auto out = testing::run_program({GLEANSTACK_DEMO_PROGRAM, "--help"});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.err, "");  // the help alone
  const std::string heading = "Strategies found by the crawl service:\n";
  const auto at = out.out.find(heading);
  ASSERT_NE(at, std::string::npos) << out.out;
  EXPECT_EQ(out.out.substr(at + heading.size()),
            "  cod_detail\n"
            "  scheme_runner\n"
            "  jd_catalog_capture\n"
            "  tb_catalog_capture\n"
            "  xhs_catalog_capture\n"
            "  dy_catalog_capture\n"
            "  amazon_catalog_capture\n"
            "  jysk_catalog_capture\n"
            "  xxxlutz_at_catalog_capture\n"
            "  vigfurniture_catalog_capture\n"
            "  venturedesign_catalog_capture\n");
}

TEST(DemoStrategies, AStrategyThatCannotRunIsRefusedBeforeAnythingStarts) {
  struct Case {
    std::string strategy;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"jd",
       "gleanstack-crawl-demo: error: unknown strategy 'jd'; the crawl service found: "
       "cod_detail, scheme_runner, jd_catalog_capture, "},
      // The agent strategy is the model's: without a model service there is nothing to run.
      {"scheme_runner",
       "gleanstack-crawl-demo: error: --strategy scheme_runner needs --planner: the model "
       "collects the records through its tool calls\n"},
  };
  for (const Case& c : cases) {
    const std::set<std::string> before = demo_folders();
    const auto out = testing::run_program({GLEANSTACK_DEMO_PROGRAM, "--strategy", c.strategy});
    EXPECT_EQ(out.exit_code, 2) << c.strategy;
    EXPECT_NE(out.err.find(c.error), std::string::npos) << out.err;
    EXPECT_EQ(out.out, "");
    EXPECT_EQ(demo_folders(), before);  // no browser was started
  }
}

TEST(DemoStrategies, RunsASiteStrategyOnTheGivenAddress) {
  GLEANSTACK_REQUIRE_CHROMIUM();
  testing::TestServer site;
  site.start();
  const std::set<std::string> before = demo_folders();
  // The browser the demo starts keeps its temporary files in a folder that goes with the test.
  TempDir browser_tmp("gsd", testing::browser_temp_parent());
  const std::string start = site.url("/sites/amazon/pages.html");
  // The sites' own waits: 10 s after the open, then six scroll passes of 1.2 s; the first
  // page holds the three items asked for, so no next page is clicked.
  const auto out =
      testing::run_program({GLEANSTACK_DEMO_PROGRAM, "--strategy", "amazon_catalog_capture",
                            "--url", start, "--pages", "1", "--items", "3"},
                           std::chrono::seconds(120), {"TMPDIR=" + browser_tmp.path().string()});
  ASSERT_EQ(out.exit_code, 0) << out.err;

  const Json result = parse_json_lenient(out.out);
  EXPECT_EQ(result["first"]["url"], start);
  std::vector<std::string> asins;
  for (const Json& item : result["pages"]) asins.push_back(item["asin"]);
  EXPECT_EQ(asins, (std::vector<std::string>{"B101", "B102", "B103"}));
  EXPECT_EQ(result["pages"][0]["link"], site.url("/dp/B101"));
  EXPECT_EQ(result["plan"],
            (Json{{"strategy", "amazon_catalog_capture"}, {"page_limit", 1}, {"item_limit", 3}}));
  EXPECT_EQ(result["report"], (Json{{"pages_crawled", 1}, {"extracted_items", 3}}));
  EXPECT_EQ(result["extras"]["total_items"], 3);
  EXPECT_NE(out.err.find("[AmazonCatalogCaptureCrawler] Finished: 3 items from 1 pages"),
            std::string::npos)
      << out.err;
  EXPECT_NE(out.err.find("[AmazonCatalogCaptureCrawler] Fetcher closed"), std::string::npos);
  EXPECT_EQ(demo_folders(), before) << "the browser's profile outlived the browser";
}

}  // namespace
}  // namespace gleanstack
