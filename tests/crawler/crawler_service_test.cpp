/*
 * Checks how CrawlerService fills its registry and runs strategies by name, together with
 * CrawlerRegistry, await_if_coroutine and the record defaults. Construction does the registering:
 * the default strategy goes in unless the given registry already has that name, followed by what
 * the strategies library exports. A run looks the name up, logs it and calls the strategy with the
 * service's own context. Registry order, log lines and a strategy that stores its arguments make
 * this visible, and LogCapture has to exist before the constructor wherever registration lines are
 * checked.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "gleanstack/core/errors.h"
#include "gleanstack/crawler/crawler.h"
#include "gleanstack/receiver.h"
#include "tests/crawler/crawl_doubles.h"
#include "tests/support/log_capture.h"

namespace gleanstack::crawler {
namespace {

using gleanstack::testing::LogCapture;

// Stores the arguments of its latest run for comparison afterwards. With fail set it raises, but
// only once they are stored.
class Recording : public CrawlerStrategy {
 public:
  explicit Recording(std::string name, bool fail = false) : name_(std::move(name)), fail_(fail) {}
  std::string name() const override { return name_; }
  CrawlerResult run(TaskInput task, std::int64_t page_limit, std::int64_t item_limit,
                    const CrawlerContext& ctx) override {
    ++runs;
    seen_page_limit = page_limit;
    seen_item_limit = item_limit;
    // Keeps the address, not a copy, so a test can tell whether it was given the service's own
    // context object.
    seen_ctx = &ctx;
    // The strategy does the waiting: a task may arrive still pending, and its error, if it holds
    // one, would surface here after the run has been counted.
    seen_task = await_if_coroutine(std::move(task));
    if (fail_) throw RuntimeError("strategy failed");
    return CrawlerResult{.first = {{"url", seen_task.url}}, .extras = {{"marker", name_}}};
  }

  int runs = 0;
  std::int64_t seen_page_limit = 0, seen_item_limit = 0;
  const CrawlerContext* seen_ctx = nullptr;
  CrawlTask seen_task;

 private:
  std::string name_;
  bool fail_;
};

CrawlerContext bare_context() { return CrawlerContext{}; }

TEST(CrawlerRegistry, RegisterGetList) {
  CrawlerRegistry registry;
  auto a = std::make_shared<Recording>("a");
  auto b = std::make_shared<Recording>("b");
  auto a2 = std::make_shared<Recording>("a");
  registry.register_strategy(a);
  registry.register_strategy(b);
  // A second strategy named "a" replaces the first but keeps its place, so the list stays a, b
  // while get returns the newer object.
  registry.register_strategy(a2);
  EXPECT_EQ(registry.list(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(registry.get("a"), a2);
  try {
    // Lookup is case-sensitive, and the error repeats the name as it was asked for.
    registry.get("A");
    FAIL() << "expected LookupError";
  } catch (const LookupError& e) {
    EXPECT_STREQ(e.what(), "Crawler strategy not found: A");
  }
  EXPECT_THROW(registry.register_strategy(nullptr), AttributeError);
  // The refused null left the registry as it was.
  EXPECT_EQ(registry.list().size(), 2u);
}

TEST(CrawlerService, RegistersDefaultThenPackageStrategies) {
  // Created before the service, because the constructor writes the registration lines.
  LogCapture logs;
  CrawlerService service(bare_context());
  // The agent strategy and the nine site strategies, each once, after the default.
  const std::vector<std::pair<std::string, std::string>> exported = {
      {"scheme_runner", "SchemeRunnerCrawler"},
      {"jd_catalog_capture", "JDCatalogCaptureCrawler"},
      {"tb_catalog_capture", "TBCatalogCaptureCrawler"},
      {"xhs_catalog_capture", "XHSCatalogCaptureCrawler"},
      {"dy_catalog_capture", "DYCatalogCaptureCrawler"},
      {"amazon_catalog_capture", "AmazonCatalogCaptureCrawler"},
      {"jysk_catalog_capture", "JYSKCatalogCaptureCrawler"},
      {"xxxlutz_at_catalog_capture", "XXXLutzATCatalogCaptureCrawler"},
      {"vigfurniture_catalog_capture", "VigFurnitureCatalogCaptureCrawler"},
      {"venturedesign_catalog_capture", "VentureDesignCatalogCaptureCrawler"},
  };
  std::vector<std::string> names = {"cod_detail"};
  std::vector<std::string> registered;
  std::vector<std::string> already;
  for (const auto& [name, entry] : exported) {
    // The order of the table matters: registry order and log order must both follow it, after
    // cod_detail.
    names.push_back(name);
    registered.push_back("[CrawlerService] Registered business strategy: " + name + " (" + entry +
                         ")");
    already.push_back("[CrawlerService] Strategy already registered: " + name);
  }
  EXPECT_EQ(service.registry->list(), names);
  EXPECT_EQ(logs.texts(), registered);
  // The key a strategy is stored under must equal the name it reports itself.
  for (const auto& name : names) EXPECT_EQ(service.registry->get(name)->name(), name);
  EXPECT_EQ(service.registry->get("cod_detail")->name(), "cod_detail");
  EXPECT_EQ(CrawlerService::default_strategies_package().filename(), "libgleanstack_strategies.so");

  // A second service on the same registry builds the classes again and drops them.
  logs.clear();
  CrawlerService again(bare_context(), service.registry);
  EXPECT_EQ(again.registry, service.registry);
  // Only the ten package strategies are reported as present; finding the default already in place
  // is silent.
  EXPECT_EQ(logs.texts(), already);
  EXPECT_EQ(again.registry->list(), names);
}

TEST(CrawlerService, HostRegistryKeepsItsOwnDefault) {
  auto registry = std::make_shared<CrawlerRegistry>();
  auto own = std::make_shared<Recording>("cod_detail");
  registry->register_strategy(own);
  // The registry already holds a cod_detail, so neither the built-in default nor the package may
  // replace it.
  CrawlerService service(bare_context(), registry);
  EXPECT_EQ(service.registry->get("cod_detail"), own);
  EXPECT_EQ(service.registry->list().front(), "cod_detail");
}

TEST(CrawlerService, DiscoverySkipRulesAndLogLines) {
  LogCapture logs;
  CrawlerService service(bare_context(), nullptr, STRATEGIES_FIXTURE_MIXED);
  EXPECT_EQ(service.registry->list(), (std::vector<std::string>{"cod_detail", "alpha", "beta"}));
  // One failing factory does not end discovery, as alpha and beta still register after it. A
  // repeated name keeps the earlier strategy, including a package entry that calls itself
  // cod_detail.
  EXPECT_EQ(logs.texts(),
            (std::vector<std::string>{
                "[CrawlerService] Failed to register strategy FailingCrawler: factory exploded",
                "[CrawlerService] Registered business strategy: alpha (AlphaCrawler)",
                "[CrawlerService] Strategy already registered: alpha",
                "[CrawlerService] Strategy already registered: cod_detail",
                "[CrawlerService] Registered business strategy: beta (BetaCrawler)",
            }));
  // Only the failed factory is a warning; names already taken are logged at another level.
  EXPECT_EQ(logs.texts("warning").size(), 1u);
  // The default strategy stays in place.
  EXPECT_NE(dynamic_cast<CODDetailCrawler*>(service.registry->get("cod_detail").get()), nullptr);
}

TEST(CrawlerService, PackagesThatExportNothing) {
  for (const char* package : {STRATEGIES_FIXTURE_EMPTY, STRATEGIES_FIXTURE_NONE}) {
    SCOPED_TRACE(package);
    LogCapture logs;
    CrawlerService service(bare_context(), nullptr, package);
    EXPECT_EQ(service.registry->list(), (std::vector<std::string>{"cod_detail"}));
    // Having nothing to export is not reported at all, unlike a library that cannot be loaded.
    EXPECT_TRUE(logs.texts().empty());
  }
}

TEST(CrawlerService, MissingPackageIsAnImportWarning) {
  LogCapture logs;
  CrawlerService service(bare_context(), nullptr, "/nonexistent/libgleanstack_strategies.so");
  EXPECT_EQ(service.registry->list(), (std::vector<std::string>{"cod_detail"}));
  const auto warnings = logs.texts("warning");
  ASSERT_EQ(warnings.size(), 1u);
  // A result of 0 from rfind with position 0 means the text starts with this prefix. What follows
  // the path is left open.
  EXPECT_EQ(warnings[0].rfind("[CrawlerService] Failed to import strategies package: "
                              "/nonexistent/libgleanstack_strategies.so",
                              0),
            0u)
      << warnings[0];
}

TEST(CrawlerService, RunPassesDefaultsAndContext) {
  auto registry = std::make_shared<CrawlerRegistry>();
  auto strategy = std::make_shared<Recording>("rec");
  registry->register_strategy(strategy);
  auto fetcher = std::make_shared<doubles::ScriptedFetcher>(std::make_shared<doubles::Events>());
  // The empty package keeps discovery from adding strategies or log lines of its own.
  CrawlerService service(CrawlerContext{.fetcher = fetcher}, registry, STRATEGIES_FIXTURE_EMPTY);

  LogCapture logs;
  const CrawlerResult result =
      service.run("rec", CrawlTask{.url = "https://a.example/", .what = "x"});
  EXPECT_EQ(strategy->runs, 1);
  // These two are the limits that run fills in when the caller gives none: 5 pages and 100 items.
  EXPECT_EQ(strategy->seen_page_limit, 5);
  EXPECT_EQ(strategy->seen_item_limit, 100);
  EXPECT_EQ(strategy->seen_ctx, &service.ctx);
  EXPECT_EQ(result.extras["marker"], "rec");
  EXPECT_EQ(result.first["url"], "https://a.example/");
  EXPECT_EQ(logs.texts(), (std::vector<std::string>{"[CrawlerService] Running strategy: rec"}));

  // A pending task from the receiver is handed on as it is and resolved by the strategy.
  Collector collector;
  service.run("rec", collector.collect("https://b.example/", "y"), 2, 3);
  EXPECT_EQ(strategy->seen_task.url, "https://b.example/");
  EXPECT_EQ(strategy->seen_page_limit, 2);
  EXPECT_EQ(strategy->seen_item_limit, 3);
}

TEST(CrawlerService, UnknownNameAndFailingStrategy) {
  auto registry = std::make_shared<CrawlerRegistry>();
  registry->register_strategy(std::make_shared<Recording>("bad", /*fail=*/true));
  CrawlerService service(bare_context(), registry, STRATEGIES_FIXTURE_EMPTY);
  LogCapture logs;
  try {
    service.run("nope", CrawlTask{});
    FAIL() << "expected LookupError";
  } catch (const LookupError& e) {
    EXPECT_STREQ(e.what(), "Crawler strategy not found: nope");
  }
  // The lookup comes before the "Running strategy" line, so an unknown name leaves no trace in the
  // log.
  EXPECT_TRUE(logs.texts().empty());

  // The strategy's own exception passes through run unchanged, after the line was written.
  EXPECT_THROW(service.run("bad", CrawlTask{}), RuntimeError);
  EXPECT_EQ(logs.texts(), (std::vector<std::string>{"[CrawlerService] Running strategy: bad"}));
}

TEST(CrawlerService, DefaultStrategyWithItsRenderWaits) {
  EXPECT_EQ(CODDetailCrawler().render_wait_seconds(), 3);
  doubles::Harness h;
  h.operators.list_batches = {doubles::items(0, 2)};
  auto registry = std::make_shared<CrawlerRegistry>();
  // A wait of 0 seconds keeps the real wait code and its log line but costs no time. Registering
  // it first stops the service from adding the default with its 3 seconds.
  registry->register_strategy(std::make_shared<CODDetailCrawler>(0));
  CrawlerService service(h.context(), registry, STRATEGIES_FIXTURE_EMPTY);
  LogCapture logs;
  const CrawlerResult result =
      service.run("cod_detail", CrawlTask{.url = "https://c.example/", .what = "w"}, 1, 10);
  EXPECT_EQ(result.pages, doubles::items(0, 2));
  // The start page is opened twice, then listed, and of the two items only the first is opened as
  // a detail page before the fetcher closes.
  EXPECT_EQ(*h.events,
            (doubles::Events{"open https://c.example/", "open https://c.example/",
                             "step op_list_shallow", "open https://shop.example/p/0", "close"}));
  const std::string wait_line = "[CatalogCapture] Sleep 0s after open for full rendering...";
  // One copy is searched throughout, so the iterators below belong to the same vector.
  const auto texts = logs.texts();
  // Three pages are opened but only two waits logged: the detail page gets none.
  EXPECT_EQ(std::count(texts.begin(), texts.end(), wait_line), 2);
  // Each wait follows an open of the start page.
  auto opened =
      std::find(texts.begin(), texts.end(), "[Crawler] Opened first page: https://c.example/");
  ASSERT_NE(opened, texts.end());
  EXPECT_EQ(*(opened + 1), wait_line);
  auto reopened =
      std::find(texts.begin(), texts.end(), "[CODDetailCrawler] Re-opened: https://c.example/");
  ASSERT_NE(reopened, texts.end());
  EXPECT_EQ(*(reopened + 1), wait_line);
}

TEST(AwaitIfCoroutine, FinishedPendingAndSpentTasks) {
  auto options = std::make_shared<CrawlOptions>();
  CrawlTask task{.url = "u", .what = "w", .options = options};
  // Comparing pointers shows that the options object is passed on, not cloned.
  EXPECT_EQ(await_if_coroutine(task).options, options);

  Collector collector;
  const CrawlTask built = await_if_coroutine(collector.collect("u2", "w2", "db", options));
  EXPECT_EQ(built.url, "u2");
  EXPECT_EQ(built.where, "db");
  EXPECT_EQ(built.options, options);

  std::shared_future<CrawlTask> shared = collector.collect("u3", "w3").share();
  // A shared future can be read more than once, so resolving it twice gives the same task.
  EXPECT_EQ(await_if_coroutine(shared).url, "u3");
  EXPECT_EQ(await_if_coroutine(shared).url, "u3");

  // A default-constructed future has no shared state, like one whose result was already taken. It
  // must raise RuntimeError and not the standard library's future_error.
  std::future<CrawlTask> spent;
  EXPECT_THROW(await_if_coroutine(std::move(spent)), RuntimeError);

  std::promise<CrawlTask> failing;
  failing.set_exception(std::make_exception_ptr(ValueError("task failed")));
  // An error stored in the promise comes out with its own type, not wrapped in another.
  EXPECT_THROW(await_if_coroutine(failing.get_future()), ValueError);
}

TEST(CrawlerRecords, Defaults) {
  CrawlerResult a;
  CrawlerResult b;
  // Changing one result must not show up in another, so the containers cannot share a default
  // object.
  a.pages.push_back(1);
  a.extras["k"] = 1;
  EXPECT_TRUE(b.pages.empty());
  EXPECT_TRUE(b.extras.empty());
  EXPECT_TRUE(b.plan.is_null());
  EXPECT_TRUE(b.report.is_null());

  const CrawlerContext ctx;
  // The optional collaborators start as null, so code using a context has to check them, while
  // planning by model is on unless switched off.
  EXPECT_EQ(ctx.orchestrator, nullptr);
  EXPECT_EQ(ctx.user_archive, nullptr);
  EXPECT_EQ(ctx.recipe_store, nullptr);
  EXPECT_FALSE(ctx.force_plan_refresh);
  EXPECT_TRUE(ctx.use_llm_planner);
}

}  // namespace
}  // namespace gleanstack::crawler
