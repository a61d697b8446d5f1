/*
 * Crawls real pages in Chromium and checks the whole path from start address to collected cards.
 * The first tests build a context in-process from a DocumentOpener, an action registry with its
 * executor and a plan cache, then run a strategy on a local server. The later ones start the demo
 * program as a child and judge it by exit code, JSON on stdout, log on stderr and the files left
 * behind. For the signal tests, helpers read /proc to find the browser's process group and see
 * whether it has ended. Those have to look before the demo is reaped, because reaping kills its
 * own group.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cstring>
#include <set>
#include <sstream>

#include "gleanstack/actions/executor.h"
#include "gleanstack/actions/operators/expand.h"
#include "gleanstack/actions/operators/pagination.h"
#include "gleanstack/actions/operators/settle_watch.h"
#include "gleanstack/actions/operators/shallow_cards.h"
#include "gleanstack/browser/devtools_driver.h"
#include "gleanstack/core/files.h"
#include "gleanstack/crawler/crawler.h"
#include "gleanstack/crawler/document_opener.h"
#include "gleanstack/llm/recipe_store.h"
#include "gleanstack/receiver.h"
#include "tests/examples/demo_folders.h"
#include "tests/support/chat_server.h"
#include "tests/support/chromium.h"
#include "tests/support/http_server.h"
#include "tests/support/paths.h"
#include "tests/support/ports.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace gleanstack {
namespace {

using testing::TempDir;
using testing::TestServer;

// The cards of the shop's first page and of its second page, reached by the "Next" link.
const std::vector<std::string> kTitles = {
    "Oak Dining Chair",      "Walnut Coffee Table", "Linen Sofa, 3 Seats",  "Rattan Pendant Lamp",
    "Wool Area Rug 160×230", "Pine Bookshelf",      "Velvet Armchair",      "Ceramic Table Lamp",
    "Teak Garden Bench",     "Marble Side Table",   "Cotton Throw Blanket", "Bamboo Storage Box"};
const std::vector<std::string> kPage2Titles = {"Beech Bar Stool",   "Jute Doormat",
                                               "Glass Flower Vase", "Leather Pouf",
                                               "Brass Wall Clock",  "Willow Basket"};

// Compared whole with the plan of a run, so the item_limit of 100 holds only where the run was
// given 100 items. The bare "a" selector is why the pager's link is collected along with the
// cards.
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

// The cards of one page, from `first` on, in page order, with their absolute product addresses.
void expect_cards(const Json& pages, std::size_t first, const std::vector<std::string>& titles,
                  const std::string& base) {
  // A failed ASSERT here leaves only this function; the calling test runs on.
  ASSERT_TRUE(pages.is_array());
  // At least, not exactly: a caller may have further entries behind these, such as the pager's
  // link or the second page.
  ASSERT_GE(pages.size(), first + titles.size());
  for (std::size_t i = 0; i < titles.size(); ++i) {
    const Json& card = pages[first + i];
    // The index starts again at 0 on each page. In the joined list of both pages, entry 12 is the
    // first card of page two and has index 0.
    EXPECT_EQ(card["index"], static_cast<int>(i));
    EXPECT_EQ(card["title"], titles[i]);
    const std::string link = card["link"].get<std::string>();
    EXPECT_TRUE(link.starts_with(base + "/products/")) << link;
    EXPECT_TRUE(link.ends_with(".html")) << link;
  }
}

// Every card of both shop pages, each once.
void expect_both_pages(const Json& pages, const std::string& base) {
  ASSERT_TRUE(pages.is_array());
  ASSERT_EQ(pages.size(), kTitles.size() + kPage2Titles.size());
  expect_cards(pages, 0, kTitles, base);
  expect_cards(pages, kTitles.size(), kPage2Titles, base);
  // The cards above are matched by position and title; the set adds that no address occurs twice.
  // With 12 and 6 cards it has to hold 18 links, and a repeated one would shrink it.
  std::set<std::string> links;
  for (const Json& card : pages) links.insert(card["link"].get<std::string>());
  EXPECT_EQ(links.size(), pages.size());
}

// Holds the operations the shop's plans name, op_list_shallow and op_paginate, with the settle
// watch and expand operations beside them.
std::shared_ptr<actions::ActionRegistry> shop_registry() {
  auto registry = std::make_shared<actions::ActionRegistry>();
  registry->register_all(actions::SHALLOW_CARDS_SPECS);
  registry->register_spec(actions::PAGINATE_SPEC);
  registry->register_spec(actions::SETTLE_WATCH_SPEC);
  registry->register_all(actions::EXPAND_SPECS);
  return registry;
}

// A crawl context on `driver` (a tab of the shared Chromium by default) with the shop's
// operations and a plan cache in `plans`.
crawler::CrawlerContext shop_context(const std::filesystem::path& plans,
                                     std::shared_ptr<browser::DevtoolsDriver> driver = nullptr) {
  if (!driver) {
    driver = std::make_shared<browser::DevtoolsDriver>(testing::shared_chromium().endpoint());
  }
  // One registry goes both into the context and into the executor, so the operations a strategy
  // can see are the ones that can be executed.
  auto registry = shop_registry();
  crawler::CrawlerContext ctx;
  ctx.fetcher = std::make_shared<crawler::DocumentOpener>(driver);
  ctx.registry = registry;
  ctx.executor = std::make_shared<actions::ActionExecutor>(registry);
  // The cache works in the folder given by the caller, whose TempDir therefore has to outlive the
  // context.
  ctx.recipe_store = std::make_shared<llm::PlanConfigCache>(plans);
  return ctx;
}

// The default strategy without its render waits: the shop's pages are static.
std::shared_ptr<crawler::CrawlerRegistry> no_wait_strategies() {
  // Passed to the service in place of its default strategies, so only cod_detail can be run by
  // name from it.
  auto strategies = std::make_shared<crawler::CrawlerRegistry>();
  strategies->register_strategy(std::make_shared<crawler::CODDetailCrawler>(0));
  return strategies;
}

TEST(CrawlEndToEnd, DefaultStrategyCollectsTheSampleShop) {
  GLEANSTACK_REQUIRE_CHROMIUM();
  TestServer shop(GLEANSTACK_SAMPLE_SHOP_DIR);
  shop.start();
  TempDir plans;

  // The test keeps its own pointer to the driver so that it can ask after the run whether the
  // browser is still up.
  auto driver = std::make_shared<browser::DevtoolsDriver>(testing::shared_chromium().endpoint());
  const crawler::CrawlerContext ctx = shop_context(plans.path(), driver);
  crawler::CrawlerService service(ctx, no_wait_strategies());

  const std::string start = shop.url("/index.html");
  const crawler::CrawlerResult result =
      service.run("cod_detail", Collector().collect(start, "product cards"), 5, 100);

  EXPECT_EQ(result.first["url"], start);
  EXPECT_EQ(result.first["title"], "Sample Shop · Furniture");
  // The fallback plan takes every link of the first page, the pager's included, and does not
  // paginate.
  const std::string base = "http://127.0.0.1:" + std::to_string(shop.port());
  expect_cards(result.pages, 0, kTitles, base);
  // Twelve product links plus the pager's link make 13 entries, the same number the listing step
  // reports as extracted below.
  ASSERT_EQ(result.pages.size(), kTitles.size() + 1);
  EXPECT_EQ(result.pages.back(),
            (Json{{"index", 12}, {"title", ""}, {"link", base + "/page-2.html"}}));
  EXPECT_EQ(result.plan, kFallbackPlan);
  ASSERT_TRUE(result.report.is_array());
  ASSERT_EQ(result.report.size(), 1u);
  EXPECT_EQ(result.report[0]["result"]["extracted"], 13);
  EXPECT_TRUE(result.extras.contains("schemas"));
  EXPECT_TRUE(result.extras.contains("first_detail_dom_for_planning"));
  // An unknown state counts as running, so the check passes only on a definite "not running".
  EXPECT_FALSE(driver->is_running().value_or(true));  // the fetcher closed the browser

  // The fallback plan is cached under the shop's host for the next run, without the run's
  // item limit.
  Json stored = kFallbackPlan;
  // Only this field differs between the plan used and the plan stored: 100 in the run, null in the
  // cache.
  stored["list"]["item_limit"] = nullptr;
  const auto cached = ctx.recipe_store->load(start);
  ASSERT_TRUE(cached);
  // The plan is checked twice, as the cache loads it and as it stands in the file, so a loader
  // that filled in missing values could not hide a wrong file.
  EXPECT_EQ(cached->to_dict()["list"], stored["list"]);
  EXPECT_EQ(parse_json_lenient(read_file(ctx.recipe_store->path_for(start))), stored);
}

// A limit of 2 stored with the plan would cap the second run at 2 cards. The second run asks for
// 100 and has to get all 13 links.
TEST(CrawlEndToEnd, AFallbackPlanCachedByASmallRunServesALargerOne) {
  GLEANSTACK_REQUIRE_CHROMIUM();
  TestServer shop(GLEANSTACK_SAMPLE_SHOP_DIR);
  shop.start();
  TempDir plans;

  crawler::CrawlerService service(shop_context(plans.path()), no_wait_strategies());

  const std::string start = shop.url("/index.html");
  const auto small = service.run("cod_detail", Collector().collect(start, "product cards"), 5, 2);
  EXPECT_EQ(small.pages.size(), 2u);
  const auto large = service.run("cod_detail", Collector().collect(start, "product cards"), 5, 100);
  // A freshly built fallback plan would hold 100 here, so the null shows that the plan came from
  // the cache.
  EXPECT_TRUE(large.plan["list"]["item_limit"].is_null());  // the cached plan
  expect_cards(large.pages, 0, kTitles, "http://127.0.0.1:" + std::to_string(shop.port()));
  EXPECT_EQ(large.pages.size(), kTitles.size() + 1);
}

TEST(CrawlEndToEnd, DefaultStrategyPagesThroughTheShopWithItsPlan) {
  GLEANSTACK_REQUIRE_CHROMIUM();
  TestServer shop(GLEANSTACK_SAMPLE_SHOP_DIR);
  shop.start();
  TempDir plans;

  crawler::CrawlerContext ctx = shop_context(plans.path());
  const std::string start = shop.url("/index.html");
  const Json plan = parse_json_lenient(
      read_file(std::filesystem::path(GLEANSTACK_SAMPLE_SHOP_DIR) / "plan.json"));
  // Saved under the start address before the run, so that the strategy finds this plan and does
  // not fall back to the one that takes every link.
  ctx.recipe_store->save(start, llm::PlanConfig::from_dict(plan));
  crawler::CrawlerService service(ctx);

  const crawler::CrawlerResult result =
      service.run("cod_detail", Collector().collect(start, "product cards"), 5, 100);

  expect_both_pages(result.pages, "http://127.0.0.1:" + std::to_string(shop.port()));
  // The expected side goes through from_dict and to_dict as well, because the raw file need not
  // spell out every field that to_dict writes.
  EXPECT_EQ(result.plan, llm::PlanConfig::from_dict(plan).to_dict());
  // Rounds: list, next page, list, then the disabled "Next" until three rounds brought nothing.
  std::vector<std::string> steps;
  for (const Json& entry : result.report) steps.push_back(entry["name"].get<std::string>());
  // Five listings with four page turns between them. The first listing brings 12 cards and the one
  // at index 2 the other 6; those at 4, 6 and 8 add nothing, as the total stays 18.
  EXPECT_EQ(steps, (std::vector<std::string>{"op_list_shallow", "op_paginate", "op_list_shallow",
                                             "op_paginate", "op_list_shallow", "op_paginate",
                                             "op_list_shallow", "op_paginate", "op_list_shallow"}));
  // Index 1 is the turn to page two, index 3 the first attempt on the last page, where the link is
  // disabled. The second is an ordinary end of paging, so it reports success as false with a
  // reason while the run itself succeeds.
  const Json& next = result.report[1]["result"];
  EXPECT_EQ(next["success"], true) << next;
  EXPECT_EQ(next["strategy"], "click_next");
  EXPECT_EQ(next["url_changed"], true);
  EXPECT_EQ(next["clicks"], 1);
  EXPECT_EQ(next["diagnostic"], "点击下一页成功: Next ›");
  const Json& last = result.report[3]["result"];
  EXPECT_EQ(last["success"], false) << last;
  EXPECT_EQ(last["stopped_reason"], "disabled");
  EXPECT_EQ(last["diagnostic"], "下一页按钮已禁用: Next ›");
}

// The default strategy without its render waits: the fixture pages are static.
class NoWaitCODDetailCrawler : public crawler::CODDetailCrawler {
 protected:
  void post_open_wait(const crawler::CrawlerContext&) const override {}
};

TEST(CrawlEndToEnd, LocalFileLinksOfAPageAreNeverOpened) {
  GLEANSTACK_REQUIRE_CHROMIUM();
  TestServer site(testing::fixtures_dir() / "crawler");
  site.start();
  auto driver = std::make_shared<browser::DevtoolsDriver>(testing::shared_chromium().endpoint());
  auto opener = std::make_shared<crawler::DocumentOpener>(driver);
  auto registry = std::make_shared<actions::ActionRegistry>();
  registry->register_all(actions::SHALLOW_CARDS_SPECS);
  // No plan cache is set in this context, so no stored plan can influence the run.
  crawler::CrawlerContext ctx;
  ctx.fetcher = opener;
  ctx.registry = registry;
  ctx.executor = std::make_shared<actions::ActionExecutor>(registry);

  const crawler::CrawlerResult result = NoWaitCODDetailCrawler().run(
      Collector().collect(site.url("/local_file_links.html"), "products"), 1, 10, ctx);
  ASSERT_EQ(result.pages.size(), 2u);
  EXPECT_EQ(result.pages[0]["link"], "file:///etc/passwd");  // collected, never opened
  // The detail sample would come from the first link, which is a file address here, so there is no
  // DOM to report.
  EXPECT_TRUE(result.extras["first_detail_dom_for_planning"].is_null());
  // Searches the serialized extras as a whole, since text of the local file could turn up in
  // another field while the DOM is null. "root:" is how the password file's first entry usually
  // begins.
  EXPECT_EQ(json_text(result.extras).find("root:"), std::string::npos);
}

using testing::demo_folders;

TEST(CrawlEndToEnd, DemoProgramPrintsTheShopAsJson) {
  GLEANSTACK_REQUIRE_CHROMIUM();
  // Taken before the run and compared as a set afterwards, so folders that were already there do
  // not fail the test.
  const std::set<std::string> demo_folders_before = demo_folders();
  TempDir plans;
  // The browser the demo starts keeps its temporary files in a folder that goes with the test.
  TempDir browser_tmp("gsd", testing::browser_temp_parent());
  const testing::ScopedEnv tmpdir("TMPDIR", browser_tmp.path().string());
  // Picked by the test and passed on, so that the printed start address can be compared exactly.
  const int port = testing::free_loopback_port();
  const auto out =
      testing::run_program({GLEANSTACK_DEMO_PROGRAM, "--plan-cache", plans.path().string(),
                            "--items", "50", "--shop-port", std::to_string(port)});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  const Json result = parse_json_lenient(out.out);
  const std::string url = result["first"]["url"].get<std::string>();
  EXPECT_EQ(url, "http://127.0.0.1:" + std::to_string(port) + "/index.html");
  // Cutting the address at "/index.html" leaves scheme, host and port, the base that the product
  // links are checked against.
  expect_both_pages(result["pages"], url.substr(0, url.find("/index.html")));
  EXPECT_EQ(result["plan"]["pagination"]["enabled"], true);  // the shop's own plan
  EXPECT_EQ(result["report"][1]["name"], "op_paginate");
  EXPECT_EQ(result["report"][1]["result"]["success"], true);
  // Searches the raw output because parsing would turn an escaped character back into the real one
  // and hide the difference.
  EXPECT_NE(out.out.find("Wool Area Rug 160×230"), std::string::npos);  // non-ASCII kept
  // Both shop pages share one host and port, so a single plan file is expected for the whole run.
  int plan_files = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(plans.path())) ++plan_files;
  EXPECT_EQ(plan_files, 1);
  EXPECT_EQ(demo_folders(), demo_folders_before) << "the browser's profile outlived the browser";
  // The browser's own output went to its file, which went with the browser's folder.
  EXPECT_EQ(out.err.find("DevTools listening on"), std::string::npos) << out.err;
  EXPECT_EQ(out.err.find("browser's own output"), std::string::npos) << out.err;
  EXPECT_NE(out.err.find("[CODDetailCrawler] Starting crawl for URL: " + url), std::string::npos);
  // Checked while browser_tmp still exists: the programs have to clear their files themselves,
  // before the TempDir removes the folder.
  EXPECT_TRUE(std::filesystem::is_empty(browser_tmp.path()));
}

TEST(CrawlEndToEnd, DemoFailureNamesTheFileOfTheBrowsersOutput) {
  GLEANSTACK_REQUIRE_CHROMIUM();
  TempDir plans;
  TempDir browser_tmp("gsd", testing::browser_temp_parent());
  const testing::ScopedEnv tmpdir("TMPDIR", browser_tmp.path().string());
  // Nothing listens at the start address: the run fails once the browser is up.
  const std::string start =
      "http://127.0.0.1:" + std::to_string(testing::free_loopback_port()) + "/";
  const auto out = testing::run_program(
      {GLEANSTACK_DEMO_PROGRAM, "--plan-cache", plans.path().string(), "--url", start});
  // A crawl that fails ends with 1; bad arguments, tested further down, end with 2.
  ASSERT_EQ(out.exit_code, 1) << out.err;
  EXPECT_NE(out.err.find("gleanstack-crawl-demo: error: CDP navigate 失败: "
                         "net::ERR_CONNECTION_REFUSED at " +
                         start),
            std::string::npos)
      << out.err;
  const std::string intro = "gleanstack-crawl-demo: the browser's own output is in ";
  const auto at = out.err.find(intro);
  ASSERT_NE(at, std::string::npos) << out.err;
  // The path runs from the end of the intro to the end of its line. With the 54-character intro at
  // 100 and the newline at 180, the count is 180 - 100 - 54 = 26. Without a newline the count
  // stays huge and substr takes the rest of the text.
  const std::filesystem::path log =
      out.err.substr(at + intro.size(), out.err.find('\n', at) - at - intro.size());
  EXPECT_EQ(log.filename(), "browser.log");
  // The log lies one folder below TMPDIR, in the folder the demo made for this browser.
  EXPECT_EQ(log.parent_path().parent_path(), browser_tmp.path());
  // The kept file has to hold the browser's text, and the demo's own stderr must not repeat it.
  EXPECT_NE(testing::read_file(log).find("DevTools listening on"), std::string::npos);
  EXPECT_EQ(out.err.find("DevTools listening on"), std::string::npos) << out.err;
  // Only the output is kept: the profile went with the browser.
  EXPECT_FALSE(std::filesystem::exists(log.parent_path() / "profile"));
}

// No browser is asked for here, because both errors have to be reported before one is needed.
TEST(CrawlEndToEnd, DemoSaysWhenTheShopsPortIsTaken) {
  TestServer other;  // another program on the port
  other.start();
  TempDir plans;
  const auto out =
      testing::run_program({GLEANSTACK_DEMO_PROGRAM, "--plan-cache", plans.path().string(),
                            "--shop-port", std::to_string(other.port())});
  EXPECT_EQ(out.exit_code, 1) << out.err;
  EXPECT_NE(out.err.find("gleanstack-crawl-demo: error: cannot serve the sample shop on "
                         "127.0.0.1:" +
                         std::to_string(other.port()) +
                         ": the port is taken (by another program, or by another run of the "
                         "demo); choose another port with --shop-port"),
            std::string::npos)
      << out.err;
  // On failure stdout stays empty, so a program reading it never takes an error message for a
  // result.
  EXPECT_TRUE(out.out.empty());

  // 70000 is above the highest port, 65535, so it is refused as a bad argument with code 2, unlike
  // the taken port above.
  const auto bad = testing::run_program({GLEANSTACK_DEMO_PROGRAM, "--shop-port", "70000"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_NE(bad.err.find("--shop-port needs a port number from 1 to 65535, not '70000'"),
            std::string::npos)
      << bad.err;
}

// One field of /proc/<pid>/stat after the name: 0 is the state letter, 1 the parent, 2 the
// process group. "" once the process has gone.
std::string stat_field(pid_t pid, int index) {
  // Comes back empty when the process has ended since its number was listed; the search below then
  // fails and the result is "".
  const std::string stat = testing::read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  // The name stands in parentheses and may itself contain spaces and parentheses, so the last one
  // marks its end. For "42 (a) b) S 1 42" the remaining text is " S 1 42": index 0 gives S, 1
  // gives the parent 1 and 2 gives the group 42.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return "";
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  for (int i = 0; i <= index; ++i) {
    if (!(fields >> field)) return "";
  }
  return field;
}

// A snapshot of the numeric folder names in /proc. Processes can end right after it, which is why
// the callers treat an empty stat_field as "gone".
std::vector<pid_t> all_pids() {
  std::vector<pid_t> pids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") == std::string::npos) pids.push_back(std::stoi(name));
  }
  return pids;
}

// Processes of `group` that still run (zombies do not count).
std::vector<pid_t> running_in_group(pid_t group) {
  std::vector<pid_t> found;
  for (const pid_t pid : all_pids()) {
    const std::string state = stat_field(pid, 0);
    // The state was read separately from the group, so the process may vanish between the two
    // reads; either one coming back empty leaves it out.
    if (stat_field(pid, 2) == std::to_string(group) && !state.empty() && state != "Z") {
      found.push_back(pid);
    }
  }
  return found;
}

// Looks first and checks the time afterwards, so a limit of 0 means exactly one look: true if the
// group is already empty, false otherwise. A group of -1 matches no process and also gives true,
// so callers have to check the group number themselves.
bool group_ends_within(pid_t group, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!running_in_group(group).empty()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Waits for a child to end without reaping it (reaping would also end its group); the exit
// code, 128 + the signal number after a signal, or nullopt on time-out.
std::optional<int> wait_unreaped(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Zeroed on each round because waitid also returns 0 while the child still runs; si_pid then
    // stays 0 and the comparison below tells the two cases apart.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid) {
      // For a signal death si_status holds the signal number, so SIGKILL gives 128 + 9 = 137. A
      // demo that catches SIGTERM and exits with 143 gives the same number as one killed by it;
      // the log shows which happened.
      return info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The demo started its own browser and is loading a page that never finishes when `signal`
// reaches the demo alone. Answers how the demo ended and whether its browser's process group
// was gone by `settle` after that (checked before the test reaps the demo, as reaping ends
// the demo's own group).
struct SignalledDemo {
  std::optional<int> exit_code;
  // Stays -1 when no child of the demo was found, and the tests assert a positive number before
  // they trust browser_gone.
  pid_t browser_group = -1;
  bool browser_gone = false;
  std::string log;
};

SignalledDemo signal_demo_mid_crawl(int signal, const std::filesystem::path& tmpdir,
                                    std::chrono::seconds settle) {
  // Shared between the server's handler thread and this one, hence atomic. Both flags are declared
  // before the server so that they outlive the handler that refers to them.
  std::atomic<bool> requested{false};
  std::atomic<bool> release{false};
  TestServer site;
  site.server().Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
    requested = true;
    // Holds the answer back for at most 600 × 50 ms = 30 seconds, or until the test lets go, so
    // the browser is still loading when the signal arrives.
    for (int i = 0; i < 600 && !release; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    res.set_content("<html><body>late</body></html>", "text/html");
  });
  site.start();
  // Declared after the server and so destroyed before it: each return from the function frees a
  // stalled handler before the server is torn down.
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag = true; }
  } release_at_end{release};

  TempDir plans;
  const auto log = tmpdir / "demo.log";
  // An optional lets the child be started inside the block below and live on after it.
  std::optional<testing::ChildProcess> started;
  {
    // A signal that is ignored stays ignored across exec, so a test run with SIGHUP ignored would
    // pass that on to the demo. The handling is changed just around the start.
    const gleanstack::testing::DefaultHandling handling(signal);
    started.emplace(std::vector<std::string>{GLEANSTACK_DEMO_PROGRAM, "--url", site.url("/stall"),
                                             "--plan-cache", plans.path().string()},
                    log.string(), std::vector<std::string>{"TMPDIR=" + tmpdir.string()});
  }
  testing::ChildProcess& demo = *started;
  SignalledDemo result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!requested && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The page was never requested in time. The result keeps its defaults, so the caller's check on
  // the group fails and prints the log.
  if (!requested) {
    result.log = testing::read_file(log);
    return result;
  }
  // The browser is found as a child of the demo, which has to happen before the signal: once the
  // demo is dead, its children get another parent.
  for (const pid_t pid : all_pids()) {
    if (stat_field(pid, 1) == std::to_string(demo.pid())) {
      result.browser_group = std::stoi(stat_field(pid, 2));
      break;
    }
  }
  ::kill(demo.pid(), signal);
  result.exit_code = wait_unreaped(demo.pid(), std::chrono::seconds(60));
  // The time for the browser counts from the end of the demo, not from the signal. With settle at
  // 0 the browser has to be gone by the time the demo has exited.
  result.browser_gone = group_ends_within(result.browser_group, settle);
  result.log = testing::read_file(log);
  return result;  // reaping the demo kills what is left of its own group
}

// Kills what is left of a browser group when a test fails.
struct GroupReaper {
  pid_t group;
  ~GroupReaper() {
    // The guard matters for the default: with -1 the negated number would be 1, and the signal
    // would go to process 1. With 0 it would go to the test's own group.
    if (group > 0) ::kill(-group, SIGKILL);
  }
};

TEST(CrawlEndToEnd, DemoStoppedWithSigtermOrSighupLeavesNoBrowserAndNoProfile) {
  GLEANSTACK_REQUIRE_CHROMIUM();
  for (const int signal : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(::strsignal(signal));
    TempDir tmp("d");  // short: the browser puts a socket path under it
    // Zero seconds because the demo handles both signals itself and has to see its browser end
    // before it exits.
    const SignalledDemo run = signal_demo_mid_crawl(signal, tmp.path(), std::chrono::seconds(0));
    // Created ahead of the assertions, so it still runs when one of them leaves the test.
    GroupReaper reaper{run.browser_group};
    ASSERT_GT(run.browser_group, 0) << run.log;
    // 143 for SIGTERM and 129 for SIGHUP.
    EXPECT_EQ(run.exit_code, 128 + signal) << run.log;
    EXPECT_NE(run.log.find("gleanstack-crawl-demo: interrupted"), std::string::npos) << run.log;
    EXPECT_TRUE(run.browser_gone) << "the demo exited before its browser";
    // The demo's folder and the browser's org.chromium.Chromium.* folder are both gone.
    for (const auto& entry : std::filesystem::directory_iterator(tmp.path())) {
      EXPECT_EQ(entry.path().filename(), "demo.log") << entry.path() << " is left behind";
    }
  }
}

TEST(CrawlEndToEnd, DemoEndsPromptlyOnSigtermDuringTheWaitAfterOpen) {
  GLEANSTACK_REQUIRE_CHROMIUM();
  TempDir tmp("d");  // short: the browser puts a socket path under it
  // A folder of its own, so that a plan file could not show up among the leftovers checked at the
  // end.
  TempDir plans;
  const auto log = tmp.path() / "demo.log";
  testing::ChildProcess demo({GLEANSTACK_DEMO_PROGRAM, "--plan-cache", plans.path().string(),
                              "--shop-port", std::to_string(testing::free_loopback_port())},
                             log.string(), {"TMPDIR=" + tmp.path().string()});
  const std::string waiting = "[CatalogCapture] Sleep 3s after open for full rendering...";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls every 20 ms, since the signal has to arrive within the three seconds that start with
  // this line in the log.
  while (testing::read_file(log).find(waiting) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The loop also ends at its deadline, so the text is looked for once more before going on.
  ASSERT_NE(testing::read_file(log).find(waiting), std::string::npos) << testing::read_file(log);
  pid_t browser_group = -1;
  // Done during the sleep, while the demo is still alive and its children can be told by their
  // parent number.
  for (const pid_t pid : all_pids()) {
    if (stat_field(pid, 1) == std::to_string(demo.pid())) {
      browser_group = std::stoi(stat_field(pid, 2));
      break;
    }
  }
  GroupReaper reaper{browser_group};
  ASSERT_GT(browser_group, 0);

  const auto signalled = std::chrono::steady_clock::now();
  ::kill(demo.pid(), SIGTERM);
  // Waits longer than the bound checked below, so a slow stop is reported with its exit code and
  // log, not as a missing result.
  const std::optional<int> exit_code = wait_unreaped(demo.pid(), std::chrono::seconds(30));
  const auto took = std::chrono::steady_clock::now() - signalled;
  const std::string text = testing::read_file(log);
  EXPECT_EQ(exit_code, 128 + SIGTERM) << text;
  // The sleep was cut short: the plan, which follows it at once, was never begun (checked
  // below). The bound leaves a busy machine time to close the browser.
  EXPECT_LT(took, std::chrono::seconds(10)) << text;
  // A single look with no grace time: the browser has to be gone once the demo has ended.
  EXPECT_TRUE(running_in_group(browser_group).empty()) << "the demo exited before its browser";
  EXPECT_NE(text.find("gleanstack-crawl-demo: interrupted"), std::string::npos) << text;
  EXPECT_EQ(text.find("Sleep interrupted by user"), std::string::npos) << text;
  EXPECT_EQ(text.find("[Crawler] Generating plan"), std::string::npos) << text;
  for (const auto& entry : std::filesystem::directory_iterator(tmp.path())) {
    EXPECT_EQ(entry.path().filename(), "demo.log") << entry.path() << " is left behind";
  }
}

TEST(CrawlEndToEnd, DemoKilledOutrightTakesItsBrowserAlong) {
  GLEANSTACK_REQUIRE_CHROMIUM();
  TempDir tmp("d");  // short: the browser puts a socket path under it
  // SIGKILL gives the demo no chance to close anything, so the browser has to end without its help
  // and gets up to 15 seconds. Leftover files are not checked, as a killed demo cannot remove
  // them.
  const SignalledDemo run = signal_demo_mid_crawl(SIGKILL, tmp.path(), std::chrono::seconds(15));
  GroupReaper reaper{run.browser_group};
  ASSERT_GT(run.browser_group, 0) << run.log;
  EXPECT_EQ(run.exit_code, 128 + SIGKILL);
  EXPECT_TRUE(run.browser_gone);
}

TEST(CrawlEndToEnd, DemoPlansTheShopWithTheModelService) {
  GLEANSTACK_REQUIRE_CHROMIUM();
  testing::ChatServer chat;
  // Two replies are queued: a trial listing through a tool call, then the plan as text. The demo
  // has to send the tool's result back before it gets the plan, which makes the two requests
  // counted below.
  chat.reply_tool_calls(
      Json::array({testing::ChatServer::tool_call("c1", "op_list_shallow",
                                                  {{"item_selector", "a.product-card"},
                                                   {"fields", {"title", "link"}},
                                                   {"verify_only", true}})}));
  // Leaves out the detail section and other fields, so the comparison further down uses the plan
  // after from_dict and to_dict.
  const Json plan = Json::parse(R"({
    "strategy_type": "list_only",
    "list": {"item_selector": "a.product-card", "fields": ["title", "link"]},
    "pagination": {"enabled": true, "strategy": "click_next", "next_selector": ".pager .next",
                   "scroll_repeat": 2, "settle_watch": false, "wait_after_scroll": 100,
                   "wait_after_click": 500},
    "notes": "12 cards per page; the pager's Next link"})");
  chat.reply_text("```json\n" + plan.dump() + "\n```");
  TempDir plans;
  // One port for the three runs: the plan file is named after host and port, so a new port would
  // miss the cached plan.
  const std::string port = std::to_string(testing::free_loopback_port());
  const std::vector<std::string> demo = {GLEANSTACK_DEMO_PROGRAM, "--planner",   "--plan-cache",
                                         plans.path().string(),   "--shop-port", port};
  const std::vector<std::string> env = {"OPENAI_BASE_URL=" + chat.base_url(),
                                        "OPENAI_MODEL=scripted-model",
                                        "OPENAI_API_KEY=sk-demo-secret"};
  const auto out = testing::run_program(demo, std::chrono::seconds(120), env);
  ASSERT_EQ(out.exit_code, 0) << out.err;
  const Json result = parse_json_lenient(out.out);
  const std::string url = result["first"]["url"].get<std::string>();
  expect_both_pages(result["pages"], url.substr(0, url.find("/index.html")));
  EXPECT_EQ(result["plan"], llm::PlanConfig::from_dict(plan).to_dict());  // the model's plan

  const auto requests = chat.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].json["model"], "scripted-model");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-demo-secret");
  EXPECT_EQ(requests[0].json["tool_choice"], "auto");
  const Json& messages = requests[1].json["messages"];  // ..., tool results, progress
  // The second request carries the tool results next to last. Its 12 extracted links show that
  // "a.product-card" leaves out the pager's link, which a bare "a" would count as a 13th.
  const std::string results = messages[messages.size() - 2]["content"];
  EXPECT_NE(results.find("[Tool Results] [{'tool': 'op_list_shallow', 'ok': True"),
            std::string::npos)
      << results;
  EXPECT_NE(results.find("'extracted': 12"), std::string::npos) << results;
  EXPECT_EQ(out.err.find("sk-demo-secret"), std::string::npos);  // the key is never logged

  // The shop keeps its port: the second run finds the plan and asks no model.
  const auto again = testing::run_program(demo, std::chrono::seconds(120), env);
  ASSERT_EQ(again.exit_code, 0) << again.err;
  // Still the two requests of the first run, so the cached plan was enough.
  EXPECT_EQ(chat.requests().size(), 2u);
  EXPECT_NE(again.err.find("[Crawler] Loaded plan_config from cache"), std::string::npos);
  expect_both_pages(parse_json_lenient(again.out)["pages"], url.substr(0, url.find("/index.html")));
  std::vector<std::string> plan_files;
  for (const auto& e : std::filesystem::directory_iterator(plans.path())) {
    plan_files.push_back(e.path().filename().string());
  }
  EXPECT_EQ(plan_files, std::vector<std::string>{"127.0.0.1_" + port + ".json"});

  // --refresh-plan drops the plan and asks the model again.
  chat.reply_text("```json\n" + plan.dump() + "\n```");
  std::vector<std::string> refresh = demo;
  refresh.push_back("--refresh-plan");
  const auto refreshed = testing::run_program(refresh, std::chrono::seconds(120), env);
  ASSERT_EQ(refreshed.exit_code, 0) << refreshed.err;
  // One request more than before: the reply queued above is already the plan, so there is no tool
  // round this time.
  EXPECT_EQ(chat.requests().size(), 3u);
}

TEST(CrawlEndToEnd, DemoRunsTheAgentStrategyWithTheModelService) {
  GLEANSTACK_REQUIRE_CHROMIUM();
  testing::ChatServer chat;
  // The model lists the first page's cards, goes to the next page and adds its cards, then
  // answers without a tool call, which ends the run.
  const Json cards = {{"item_selector", "a.product-card"}, {"fields", {"title", "link"}}};
  Json more_cards = cards;
  // Without append the second listing would not keep the first page's cards; with it, 12 and 6 add
  // up to 18.
  more_cards["append"] = true;
  const Json next_page = {{"strategy", "click_next"}, {"next_selector", ".pager .next"},
                          {"settle_watch", false},    {"scroll_repeat", 1},
                          {"wait_after_scroll", 100}, {"wait_after_click", 500}};
  chat.reply_tool_calls(
      Json::array({testing::ChatServer::tool_call("c1", "op_list_shallow", cards)}));
  // Two calls in one reply, whose order matters: the page has to be turned before its cards are
  // listed.
  chat.reply_tool_calls(
      Json::array({testing::ChatServer::tool_call("c2", "op_paginate", next_page),
                   testing::ChatServer::tool_call("c3", "op_list_shallow", more_cards)}));
  chat.reply_text("18 product cards from 2 pages");
  TempDir plans;
  TempDir browser_tmp("gsd", testing::browser_temp_parent());
  const std::set<std::string> before = demo_folders();
  const auto out = testing::run_program(
      {GLEANSTACK_DEMO_PROGRAM, "--strategy", "scheme_runner", "--planner", "--plan-cache",
       plans.path().string(), "--shop-port", std::to_string(testing::free_loopback_port())},
      std::chrono::seconds(120),
      {"OPENAI_BASE_URL=" + chat.base_url(), "OPENAI_MODEL=scripted-model", "OPENAI_API_KEY=k",
       "TMPDIR=" + browser_tmp.path().string()});
  ASSERT_EQ(out.exit_code, 0) << out.err;

  const Json result = parse_json_lenient(out.out);
  const std::string url = result["first"]["url"].get<std::string>();
  expect_both_pages(result["pages"], url.substr(0, url.find("/index.html")));
  // Plan and report belong to the plan-driven strategy; this one describes its run in extras
  // instead.
  EXPECT_TRUE(result["plan"].is_null());
  EXPECT_TRUE(result["report"].is_null());
  const Json& extras = result["extras"];
  EXPECT_EQ(extras["agent_final"], (Json{{"message", "18 product cards from 2 pages"}}));
  EXPECT_EQ(extras["agent_timeout"], false);
  EXPECT_EQ(extras["agent_child_key"], "child_pages");
  // One observation for each tool call, not for each reply: one from the first reply and two from
  // the second. Index 1 is therefore the page turn checked below.
  ASSERT_EQ(extras["agent_observations"].size(), 3u) << extras["agent_observations"];
  for (const Json& observation : extras["agent_observations"]) {
    EXPECT_EQ(observation["ok"], true) << observation;
  }
  EXPECT_EQ(extras["agent_observations"][1]["result"]["url_changed"], true);

  // The model was given the demo's goal with the limits and the start address.
  const auto requests = chat.requests();
  // Three replies, three requests: the text without a tool call ends the exchange.
  ASSERT_EQ(requests.size(), 3u);
  // No --pages or --items is passed, so the 5 and 100 in the goal are the demo's defaults.
  EXPECT_EQ(requests[0].json["messages"][1]["content"],
            "目标(goal): product cards: title and link（请在不超过 5 页、约 100 "
            "条数据的前提下完成采集） crawl: " +
                url);
  EXPECT_TRUE(std::filesystem::is_empty(plans.path()));  // the agent strategy caches no plan
  EXPECT_EQ(demo_folders(), before) << "the browser's profile outlived the browser";
}

TEST(CrawlEndToEnd, DemoPlannerNamesTheMissingSetting) {
  struct Case {
    std::vector<std::string> env;
    std::string missing;
  };
  // Each case sets one variable to an empty value, which has to count as not set. Passing it
  // empty, and not leaving it out, also keeps a value from the tester's own environment from
  // taking its place.
  const std::vector<Case> cases = {
      {{"OPENAI_BASE_URL=", "OPENAI_MODEL=m"}, "OPENAI_BASE_URL is not set"},
      {{"OPENAI_BASE_URL=http://127.0.0.1:9/v1", "OPENAI_MODEL="}, "OPENAI_MODEL is not set"},
  };
  for (const Case& c : cases) {
    const auto out = testing::run_program({GLEANSTACK_DEMO_PROGRAM, "--planner"},
                                          std::chrono::seconds(60), c.env);
    EXPECT_EQ(out.exit_code, 2) << out.err;
    EXPECT_NE(out.err.find("--planner needs a model service: " + c.missing), std::string::npos)
        << out.err;
    EXPECT_TRUE(out.out.empty());
  }
}

// A word in place of a number is refused while the arguments are read, so no browser is needed and
// nothing is printed to stdout.
TEST(CrawlEndToEnd, DemoProgramRejectsBadArguments) {
  const auto out = testing::run_program({GLEANSTACK_DEMO_PROGRAM, "--pages", "zero"});
  EXPECT_EQ(out.exit_code, 2);
  EXPECT_NE(out.err.find("--pages needs a whole number"), std::string::npos) << out.err;
  EXPECT_TRUE(out.out.empty());
}

}  // namespace
}  // namespace gleanstack
