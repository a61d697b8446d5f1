// The catalogue crawl strategies on a scripted site: the run frame, the merge and stop rules of
// each family, the exact result maps and log lines. The runs on Chromium are in
// catalog_crawlers_browser_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gleanstack/actions/executor.h"
#include "gleanstack/actions/registry.h"
#include "gleanstack/browser/page_height.h"
#include "gleanstack/core/errors.h"
#include "gleanstack/core/interrupt.h"
#include "gleanstack/crawler/strategies/catalog_capture.h"
#include "gleanstack/utils/script_library.h"
#include "tests/support/log_capture.h"
#include "tests/support/recording_driver.h"

namespace gleanstack::crawler {
namespace {

using gleanstack::testing::LogCapture;
using Events = std::vector<std::string>;
using Lines = std::vector<std::string>;

constexpr const char* kStart = "https://shop.test/list?q=sofa";

// No render wait and no pauses: the scripted site answers at once.
constexpr CatalogCaptureOptions kQuick{.render_wait = std::chrono::seconds(0), .wait_scale = 0};

// The toolkit's in-page scripts, told apart by their text before the first placeholder.
const std::vector<std::string>& script_names() {
  // A script added to a crawl needs its name here, or script_name answers "?" and the event lists
  // no longer match. The next-page script of JD and Taobao is one shared entry, which is why both
  // crawls are scripted under catalog_next_jd_tb.
  static const std::vector<std::string> names = {
      "catalog_list_jd",      "catalog_list_tb",       "catalog_list_xhs",
      "catalog_list_dy",      "catalog_list_amazon",   "catalog_list_jysk",
      "catalog_list_xxxlutz", "catalog_list_vig",      "catalog_list_venture",
      "catalog_next_jd_tb",   "catalog_next_amazon",   "catalog_next_jysk",
      "catalog_next_vig",     "catalog_next_xxxlutz",  "catalog_load_more_xxxlutz",
      "catalog_push_address", "catalog_scroll_bottom", "scroll_viewport_step",
      "scroll_nudge"};
  return names;
}

// Works back from the filled-in text of a script to its library name by trying the names in list
// order and taking the first whose fixed opening matches. This lets answers and events be keyed by
// name although the arguments in the text vary.
std::string script_name(const std::string& script) {
  for (const std::string& name : script_names()) {
    const std::string text = utils::load_js(name);
    // The comparison stops at the first "${", because what follows has been replaced by real
    // values when the script arrives. Without a placeholder find gives npos and substr keeps the
    // whole text. A script that opened with a placeholder would leave an empty prefix, which
    // matches everything, so listed scripts need distinct text before it.
    if (script.starts_with(text.substr(0, text.find("${")))) return name;
  }
  // An unlisted script is not an error here; it is recorded as "js ?" and answered with null, and
  // so shows up as a mismatch wherever a test compares the full event list.
  return "?";
}

// The recording driver with scripts that answer from lists, one answer per call (the last one
// again when they run out; null for a script without answers). Events: "js <name>" for every
// script but the scroll steps, which are counted, and the page height script.
class ScriptedSite : public gleanstack::testing::RecordingDriver {
 public:
  // The evaluation callback holds a plain this pointer, so the object has to stay where it was
  // built. Harness creates it through make_shared and passes the pointer around, which keeps that
  // true.
  explicit ScriptedSite(std::shared_ptr<Events> events) : events_(std::move(events)) {
    running = true;
    url = kStart;
    on_eval = [this](const std::string& script) { return answer(script); };
  }

  // Keyed by library name. Tests fill this before the run, and a name left out makes that script
  // answer null, which the crawls have to cope with.
  std::map<std::string, std::vector<Json>> answers;
  // Called with the script's name after the event is recorded and before an answer is taken. A
  // throw from it therefore leaves the "js" event in the list but uses up no answer, and it may
  // also change the site's url in the middle of a crawl.
  std::function<void(const std::string& name)> before;  // may throw
  int scroll_steps = 0;

 private:
  // Stands in for the page: identifies the script, records it, runs the hook and then picks the
  // answer. The order matters to the tests, which expect the event of a script that failed to be
  // in the list.
  Json answer(const std::string& script) {
    // Returning before anything is recorded keeps height queries out of the event lists. The null
    // also fixes how far the crawls scroll, and the step counts expected further down, such as 12
    // for two pages, depend on it.
    if (script == browser::kPageHeightScript) return nullptr;  // the site tells no height
    const std::string name = script_name(script);
    if (name == "scroll_viewport_step") ++scroll_steps;
    // Scroll steps would flood the exact event lists, so both scroll scripts are left out here,
    // and scroll_steps counts just the viewport steps.
    if (name != "scroll_viewport_step" && name != "scroll_nudge") events_->push_back("js " + name);
    if (before) before(name);
    const auto it = answers.find(name);
    if (it == answers.end() || it->second.empty()) return nullptr;
    // The index operator starts a new name at zero, and the counter keeps rising after the answers
    // have run out. It moves on calls that have an answer list, so a hook that throws does not
    // skip an answer.
    const std::size_t n = served_[name]++;
    // With three answers, calls one to four read the indexes 0, 1, 2 and 2. The check for an empty
    // list above is needed here, since size() - 1 on an empty vector would wrap to a huge index.
    return it->second[std::min(n, it->second.size() - 1)];
  }

  // The same list is held by the opener and by the expand handler in Harness, so page opens,
  // steps, scripts and the close appear in one true order.
  std::shared_ptr<Events> events_;
  std::map<std::string, std::size_t> served_;
};

// Opens by handing out the site's snapshot plus markup. Events: "open <url>", "close".
class ScriptedOpener : public browser::PageFetcher {
 public:
  ScriptedOpener(std::shared_ptr<ScriptedSite> site, std::shared_ptr<Events> events)
      : site_(std::move(site)), events_(std::move(events)) {}

  // The markup is 19 bytes long: 6 for the opening tag, 6 for two Chinese characters of 3 bytes in
  // UTF-8, and 7 for the closing tag. The frame tests expect that number in the "Opened page"
  // line, so a change here changes them too.
  Json first = {{"url", kStart}, {"title", "List"}, {"html", "<html>列表</html>"}};
  // Both run after their event has been recorded, so a failing open or close can still be seen in
  // the event list.
  std::function<void()> on_open, on_close;  // may throw
  std::shared_ptr<CrawlOptions> seen_options;

  // Keeps the options pointer so a test can check that the very same object arrived, then hands
  // out the snapshot unless the hook throws.
  TreeCapture open(const std::string& url, std::shared_ptr<CrawlOptions> options) override {
    events_->push_back("open " + url);
    seen_options = std::move(options);
    if (on_open) on_open();
    return first;
  }
  void close() override {
    events_->push_back("close");
    if (on_close) on_close();
  }
  // Gives out the scripted site as the browser, which is how a crawl's scripts and scrolls end up
  // in ScriptedSite.
  std::shared_ptr<browser::BrowserAdapter> browser() const override { return site_; }

 private:
  std::shared_ptr<ScriptedSite> site_;
  std::shared_ptr<Events> events_;
};

// Cards {"title", "cover"} with the given covers ("-": no cover entry).
Json cards(const std::vector<std::string>& covers, const std::string& tag = "") {
  // For example, the covers {"a", "", "-"} with the tag "p1-" give the titles p1-0, p1-1 and p1-2,
  // with cover "a", an empty cover and no cover entry. The empty and the absent cover are
  // different inputs, and the merge rules are tested on both.
  Json out = Json::array();
  for (std::size_t i = 0; i < covers.size(); ++i) {
    Json card = {{"title", tag + std::to_string(i)}};
    if (covers[i] != "-") card["cover"] = covers[i];
    out.push_back(card);
  }
  return out;
}

// The covers of a list of cards ("-" for a card without one).
std::vector<std::string> covers(const Json& items) {
  std::vector<std::string> out;
  // The default turns an absent cover back into "-", so the result can be compared directly with
  // the list that was given to cards. An empty cover stays an empty string.
  for (const Json& item : items) out.push_back(item.value("cover", std::string("-")));
  return out;
}

const Json kClicked = {{"success", true}, {"platform", "jd"}};
// The reply that ends paging. The JD and Taobao crawl logs it as "No more pages", while the Amazon
// crawl puts the reply's reason into its own line.
const Json kNotFound = {{"success", false}, {"reason", "not_found"}};

// The member order is part of the wiring: site is built from events, and opener from site and
// events, so they have to be declared in this order. The handler registered below keeps a this
// pointer, so a Harness must not be copied or moved once built.
struct Harness {
  std::shared_ptr<Events> events = std::make_shared<Events>();
  std::shared_ptr<ScriptedSite> site = std::make_shared<ScriptedSite>(events);
  std::shared_ptr<ScriptedOpener> opener = std::make_shared<ScriptedOpener>(site, events);
  std::vector<Json> expand_params;
  // The handler stores the pointer during the step, so a test can read after the run what the
  // crawl put there later. It stays null in crawls that run no expand step.
  std::shared_ptr<Json> scratchpad;  // the run's, as the expand step saw it
  // Read when the step runs, so a test can set it after the Harness is built. The failed step is
  // still recorded in events and expand_params.
  bool expand_fails = false;
  Json expand_answer = {
      {"clicked", 0}, {"scrolled", 3}, {"stopped_early", false}, {"total_nodes", 0}};
  CrawlerContext ctx;

  // Registers a recording op_expand and runs it through the real executor, so the tests cover how
  // a crawl passes the step's parameters and how it takes a failure. The context then receives the
  // fake fetcher together with that registry and executor.
  Harness() {
    auto registry = std::make_shared<actions::ActionRegistry>();
    registry->register_spec(
        actions::ActionSpec{.name = "op_expand",
                            .description = "recorded expand",
                            .handler =
                                [this](actions::ExecContext& exec_ctx, const Json& p) {
                                  events->push_back("step op_expand");
                                  expand_params.push_back(p);
                                  scratchpad = exec_ctx.scratchpad_ref;
                                  // These two checks compare pointers: the step has to work on the
                                  // same browser and fetcher as the crawl, since expanding some
                                  // other page would not help the extraction that follows.
                                  EXPECT_EQ(exec_ctx.browser, site);
                                  EXPECT_EQ(exec_ctx.fetcher, opener);
                                  if (expand_fails) throw RuntimeError("scroll failed");
                                  return expand_answer;
                                },
                            .expose_to_llm = false});
    ctx.fetcher = opener;
    ctx.registry = registry;
    ctx.executor = std::make_shared<actions::ActionExecutor>(registry);
  }

  // The events without the scripts of one name.
  Events without(const std::string& js_name) const {
    // Compares whole events, so just the one script with exactly this name is dropped. A name that
    // no script has, such as the "x" used in some tests, returns the complete list.
    Events out;
    for (const auto& e : *events) {
      if (e != "js " + js_name) out.push_back(e);
    }
    return out;
  }
};

CrawlTask task() { return CrawlTask{.url = kStart, .what = "sofas", .options = nullptr}; }

// The lines that begin with the prefix.
Lines lines_of(const LogCapture& logs, const std::string& prefix) {
  // Used to set a crawl's own lines apart from those of the extractor and the scroll helpers,
  // which carry other prefixes.
  Lines out;
  for (const auto& text : logs.texts()) {
    if (text.starts_with(prefix)) out.push_back(text);
  }
  return out;
}

// ---- the run frame ----

template <class C>
std::shared_ptr<CatalogCaptureCrawler> quick() {
  return std::make_shared<C>(kQuick);
}

// Runs all nine crawlers with both limits at zero, so what is compared is mainly the common frame:
// the opening lines, the open, the close and the fields shared by the results. A new crawler class
// belongs in this table.
TEST(CatalogFrame, StartLinesOpenRenderWaitAndCloseForEveryClass) {
  struct Case {
    std::shared_ptr<CatalogCaptureCrawler> crawler;
    std::string class_name;
    std::string start;
  };
  const std::vector<Case> cases = {
      {quick<JDCatalogCaptureCrawler>(), "JDCatalogCaptureCrawler",
       "Starting JD catalog capture: "},
      {quick<TBCatalogCaptureCrawler>(), "TBCatalogCaptureCrawler",
       "Starting TB catalog capture: "},
      {quick<XHSCatalogCaptureCrawler>(), "XHSCatalogCaptureCrawler",
       "Starting XHS catalog capture: "},
      {quick<DYCatalogCaptureCrawler>(), "DYCatalogCaptureCrawler",
       "Starting DY catalog capture: "},
      {quick<AmazonCatalogCaptureCrawler>(), "AmazonCatalogCaptureCrawler", "Starting: "},
      {quick<JYSKCatalogCaptureCrawler>(), "JYSKCatalogCaptureCrawler", "Starting: "},
      {quick<XXXLutzATCatalogCaptureCrawler>(), "XXXLutzATCatalogCaptureCrawler", "Starting: "},
      {quick<VigFurnitureCatalogCaptureCrawler>(), "VigFurnitureCatalogCaptureCrawler",
       "Starting: "},
      {quick<VentureDesignCatalogCaptureCrawler>(), "VentureDesignCatalogCaptureCrawler",
       "Starting: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.class_name);
    Harness h;
    LogCapture logs;
    // A pending task is completed first; its options reach the fetcher unread.
    auto options = std::make_shared<CrawlOptions>();
    // A deferred future does its work when its value is asked for, on the asking thread. The task
    // is thus built inside run, and the reference captures are valid because the locals outlive
    // that call.
    std::future<CrawlTask> pending = std::async(std::launch::deferred, [&] {
      CrawlTask t = task();
      t.options = options;
      return t;
    });
    const CrawlerResult result = c.crawler->run(std::move(pending), 0, 0, h.ctx);

    const std::string prefix = "[" + c.class_name + "] ";
    const Lines all = logs.texts();
    // Five opening lines and the closing one make six. This has to stop the test, because the next
    // check forms begin() + 5 and would run past a shorter list.
    ASSERT_GE(all.size(), 6u);
    EXPECT_EQ(Lines(all.begin(), all.begin() + 5),
              (Lines{prefix + c.start + kStart, prefix + "Target: sofas",
                     prefix + "Limits: page_limit=0, item_limit=0",
                     prefix + "Opened page: " + kStart + " (html 19 bytes)",
                     "[CatalogCapture] Sleep 0s after open for full rendering..."}));
    EXPECT_EQ(all.back(), prefix + "Fetcher closed");
    EXPECT_EQ(h.events->front(), std::string("open ") + kStart);
    EXPECT_EQ(h.events->back(), "close");
    // Equality of shared pointers means the same object, so a copy of the options with equal
    // content would fail here.
    EXPECT_EQ(h.opener->seen_options, options);
    EXPECT_EQ(result.first, h.opener->first);
    EXPECT_EQ(result.plan["strategy"], c.crawler->name());
    EXPECT_EQ(result.plan["page_limit"], 0);
    EXPECT_EQ(result.plan["item_limit"], 0);
    EXPECT_EQ(result.report["extracted_items"], result.pages.size());
    EXPECT_EQ(result.extras["strategy"], c.crawler->name());
  }
}

TEST(CatalogFrame, WaitOptionsAreChecked) {
  EXPECT_THROW(JDCatalogCaptureCrawler({.render_wait = std::chrono::seconds(-1)}), ValueError);
  EXPECT_THROW(JDCatalogCaptureCrawler({.wait_scale = -0.5}), ValueError);
  // NaN compares false with every number, so a check written as "less than zero" would let it
  // through. It needs its own case beside the plain negative value.
  EXPECT_THROW(JDCatalogCaptureCrawler({.wait_scale = std::nan("")}), ValueError);
  EXPECT_EQ(JDCatalogCaptureCrawler().options().render_wait, std::chrono::seconds(10));
  EXPECT_EQ(JDCatalogCaptureCrawler().options().wait_scale, 1.0);
}

// Covers snapshots with missing or null fields. A missing url leaves an empty string, hence the
// two spaces in the third line, and the size counts bytes rather than characters, so "é" counts as
// 2 in UTF-8.
TEST(CatalogFrame, OpenedPageLineReadsUrlAndMarkupSize) {
  struct Case {
    Json first;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{{"url", "u"}}, "Opened page: u (html 0 bytes)"},
      {{{"url", "u"}, {"html", nullptr}}, "Opened page: u (html 0 bytes)"},
      {{{"html", "abc"}}, "Opened page:  (html 3 bytes)"},
      {{{"url", "u"}, {"html", "é"}}, "Opened page: u (html 2 bytes)"},
  };
  for (const Case& c : cases) {
    Harness h;
    h.opener->first = c.first;
    LogCapture logs;
    const CrawlerResult result = AmazonCatalogCaptureCrawler(kQuick).run(task(), 0, 0, h.ctx);
    // Index 3 is the fourth line, after the start, target and limits lines. The zero limits let
    // the crawl end without processing a page.
    EXPECT_EQ(logs.texts().at(3), "[AmazonCatalogCaptureCrawler] " + c.line);
    EXPECT_EQ(result.first, c.first);
  }
}

// The rule under test is that once the task is known, the fetcher's close is tried on every way
// out, and that a failing close never replaces the outcome of the body. Each block breaks a
// different stage.
TEST(CatalogFrame, EveryFailureClosesTheFetcherAndReachesTheCaller) {
  const std::string prefix = "[JDCatalogCaptureCrawler] ";
  // open fails: the three start lines, then the close.
  {
    Harness h;
    h.opener->on_open = [] { throw RuntimeError("browser down"); };
    LogCapture logs;
    EXPECT_THROW(JDCatalogCaptureCrawler(kQuick).run(task(), 1, 1, h.ctx), RuntimeError);
    // The full list shows that neither an "Opened page" line nor a render wait follows a failed
    // open.
    EXPECT_EQ(logs.texts(),
              (Lines{prefix + "Starting JD catalog capture: " + kStart, prefix + "Target: sofas",
                     prefix + "Limits: page_limit=1, item_limit=1", prefix + "Fetcher closed"}));
    EXPECT_EQ(*h.events, (Events{std::string("open ") + kStart, "close"}));
  }
  // The body fails (a context without an executor): closed, and the error passes unchanged.
  {
    Harness h;
    // The limits have to be at least 1 here. With a limit of zero the JD crawl runs no expand
    // step, and the missing executor would go unnoticed.
    h.ctx.executor = nullptr;
    LogCapture logs;
    EXPECT_THROW(JDCatalogCaptureCrawler(kQuick).run(task(), 1, 1, h.ctx), AttributeError);
    EXPECT_EQ(logs.texts().back(), prefix + "Fetcher closed");
    EXPECT_EQ(h.events->back(), "close");
  }
  // close fails after a good run: a warning, and the result still comes back.
  {
    Harness h;
    h.opener->on_close = [] { throw RuntimeError("already gone"); };
    LogCapture logs;
    const CrawlerResult result = JDCatalogCaptureCrawler(kQuick).run(task(), 0, 0, h.ctx);
    EXPECT_EQ(result.report, (Json{{"pages_crawled", 0}, {"extracted_items", 0}}));
    EXPECT_EQ(logs.texts("warning"), (Lines{prefix + "Error closing fetcher: already gone"}));
    // The success line and the warning exclude each other, so a reader of the log can tell whether
    // the fetcher really closed.
    EXPECT_FALSE(logs.contains(prefix + "Fetcher closed"));
  }
  // close fails after a failed body: the body's error wins.
  {
    Harness h;
    h.site->before = [](const std::string& name) {
      // The script fails with a different error type than the close does, so the expected
      // ValueError proves which of the two came out. A page limit of 2 and an empty first page
      // make sure the next-page script is reached.
      if (name == "catalog_next_jd_tb") throw ValueError("script broke");
    };
    h.opener->on_close = [] { throw RuntimeError("already gone"); };
    LogCapture logs;
    EXPECT_THROW(JDCatalogCaptureCrawler(kQuick).run(task(), 2, 10, h.ctx), ValueError);
    EXPECT_EQ(logs.texts("warning"), (Lines{prefix + "Error closing fetcher: already gone"}));
  }
  // No fetcher at all: the open fails and so does the close, which is only logged.
  {
    Harness h;
    h.ctx.fetcher = nullptr;
    LogCapture logs;
    EXPECT_THROW(JDCatalogCaptureCrawler(kQuick).run(task(), 1, 1, h.ctx), AttributeError);
    // The message comes from the failed close. The same missing fetcher had already made the open
    // fail, and that AttributeError is what the caller gets.
    EXPECT_EQ(logs.texts("warning"),
              (Lines{prefix + "Error closing fetcher: CrawlerContext.fetcher is not set"}));
  }
  // A failing pending task: nothing is opened or closed.
  {
    Harness h;
    // The exception is kept in the future and thrown again when run asks for the task. This
    // happens before the frame touches the fetcher, so there is nothing to close.
    std::future<CrawlTask> pending =
        std::async(std::launch::deferred, []() -> CrawlTask { throw ValueError("no task"); });
    EXPECT_THROW(JDCatalogCaptureCrawler(kQuick).run(std::move(pending), 1, 1, h.ctx), ValueError);
    EXPECT_TRUE(h.events->empty());
  }
}

// An interrupt differs from an ordinary error in one place: when it comes out of the close, it is
// not turned into a warning but passed on, even though the crawl itself had succeeded.
TEST(CatalogFrame, InterruptsCloseTheFetcherToo) {
  // Interrupted in the middle of the crawl: the fetcher is closed and the interrupt goes on.
  {
    Harness h;
    h.site->before = [](const std::string& name) {
      if (name == "catalog_next_vig") throw Interrupted();
    };
    LogCapture logs;
    EXPECT_THROW(VigFurnitureCatalogCaptureCrawler(kQuick).run(task(), 3, 10, h.ctx), Interrupted);
    EXPECT_EQ(h.events->back(), "close");
    EXPECT_EQ(logs.texts().back(), "[VigFurnitureCatalogCaptureCrawler] Fetcher closed");
  }
  // Interrupted while closing: the interrupt takes the place of the result.
  {
    Harness h;
    h.opener->on_close = [] { throw Interrupted(); };
    LogCapture logs;
    EXPECT_THROW(JYSKCatalogCaptureCrawler(kQuick).run(task(), 1, 1, h.ctx), Interrupted);
    // Shows that the interrupt went past the handling that logs ordinary close errors.
    EXPECT_TRUE(logs.texts("warning").empty());
  }
}

// ---- JD and Taobao: page by page ----

TEST(PagedCatalog, MergesNewCoversPageByPageUntilNoNextPage) {
  // Page 1 has six cards, and a, b and c count as new because the second a, the empty cover and
  // the missing cover are passed over. Page 2 adds d, page 3 adds nothing and page 4 adds e, which
  // gives the running totals 3, 4, 4 and 5.
  Harness h;
  h.site->answers["catalog_list_tb"] = {
      cards({"a", "b", "", "a", "-", "c"}, "p1-"),    // repeats and cards without cover
      cards({"b", "d"}, "p2-"), cards({"c"}, "p3-"),  // nothing new: the next page is still tried
      cards({"e"}, "p4-")};
  // Three clicks succeed and the fourth finds no next page, so four pages are crawled. The page
  // limit of 10 and the item limit of 100 are far enough away that neither can end this run.
  h.site->answers["catalog_next_jd_tb"] = {kClicked, kClicked, kClicked, kNotFound};
  TBCatalogCaptureCrawler crawler(kQuick);
  LogCapture logs;
  const CrawlerResult result = crawler.run(task(), 10, 100, h.ctx);

  const std::string p = "[TBCatalogCaptureCrawler] ";
  EXPECT_EQ(
      lines_of(logs, p),
      (Lines{p + "Starting TB catalog capture: " + kStart, p + "Target: sofas",
             p + "Limits: page_limit=10, item_limit=100",
             p + "Opened page: " + kStart + " (html 19 bytes)", p + "Processing page 1",
             p + "Page 1: found 6 items, added 3 new, total unique: 3", p + "Trying next page...",
             p + "Processing page 2", p + "Page 2: found 2 items, added 1 new, total unique: 4",
             p + "Trying next page...", p + "Processing page 3",
             p + "Page 3: found 1 items, added 0 new, total unique: 4", p + "Trying next page...",
             p + "Processing page 4", p + "Page 4: found 1 items, added 1 new, total unique: 5",
             p + "Trying next page...", p + "No more pages", p + "Finished: 5 items from 4 pages",
             p + "Fetcher closed"}));
  EXPECT_EQ(covers(result.pages), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  // The third kept item is the sixth card of page 1, so its title still carries index 5. The merge
  // selects cards and does not renumber or rebuild them.
  EXPECT_EQ(result.pages[2], (Json{{"title", "p1-5"}, {"cover", "c"}}));  // passed on unchanged
  EXPECT_EQ(result.plan,
            (Json{{"strategy", "tb_catalog_capture"}, {"page_limit", 10}, {"item_limit", 100}}));
  EXPECT_EQ(result.report, (Json{{"pages_crawled", 4}, {"extracted_items", 5}}));
  EXPECT_EQ(result.extras, (Json{{"strategy", "tb_catalog_capture"},
                                 {"total_items", 5},
                                 {"note", "pages 字段为淘宝商品结构化数据，无需后续 parser"}}));
  // One expand step for one page before every extraction, and 3000 ms after each click.
  const Json step = build_expand_steps(1)["steps"][0]["params"];
  // The parentheses matter: they make four copies of step. Braces would make a list of two values,
  // the number 4 and the step.
  EXPECT_EQ(h.expand_params, (std::vector<Json>(4, step)));
  // The next-page clicks are filtered out since the log lines above already cover them. What is
  // left shows the strict alternation of one expand step and one extraction.
  EXPECT_EQ(h.without("catalog_next_jd_tb"),
            (Events{std::string("open ") + kStart, "step op_expand", "js catalog_list_tb",
                    "step op_expand", "js catalog_list_tb", "step op_expand", "js catalog_list_tb",
                    "step op_expand", "js catalog_list_tb", "close"}));
  // The scratchpad keeps the last page's extraction under the site's key.
  EXPECT_EQ(*h.scratchpad, (Json{{"tb_items", cards({"e"}, "p4-")}}));
}

// Shows where each limit is tested. A limit of zero stops the run before the first page, the item
// limit cuts a page short and skips the click, and the page limit takes effect after the click, so
// the next page is asked for even on the last allowed page.
TEST(PagedCatalog, LimitsEndTheLoop) {
  struct Case {
    const char* name;
    std::int64_t page_limit, item_limit;
    Json clicks;  // answers of the next-page script
    std::vector<std::string> kept;
    std::int64_t pages_crawled;
    Lines tail;  // the body's last lines, from the last page's summary on
  };
  const std::string p = "[JDCatalogCaptureCrawler] ";
  const std::vector<Case> cases = {
      {"no pages", 0, 100, Json::array({kClicked}), {}, 0, {p + "Finished: 0 items from 0 pages"}},
      {"no items", 5, 0, Json::array({kClicked}), {}, 0, {p + "Finished: 0 items from 0 pages"}},
      {"item limit mid-page",
       5,
       3,
       Json::array({kClicked}),
       {"a", "b", "c"},
       1,
       {p + "Page 1: found 5 items, added 3 new, total unique: 3",
        p + "Finished: 3 items from 1 pages"}},
      {"page limit after a click",
       1,
       100,
       Json::array({kClicked}),
       {"a", "b", "c", "d", "e"},
       1,
       {p + "Page 1: found 5 items, added 5 new, total unique: 5", p + "Trying next page...",
        p + "Finished: 5 items from 1 pages"}},
      {"page limit, no next page",
       1,
       100,
       Json::array({kNotFound}),
       {"a", "b", "c", "d", "e"},
       1,
       {p + "Page 1: found 5 items, added 5 new, total unique: 5", p + "Trying next page...",
        p + "No more pages", p + "Finished: 5 items from 1 pages"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.site->answers["catalog_list_jd"] = {cards({"a", "b", "c", "d", "e"})};
    // Unpacks the JSON array into the list of answers, so one entry is repeated for as long as the
    // crawl asks.
    h.site->answers["catalog_next_jd_tb"] = std::vector<Json>(c.clicks.begin(), c.clicks.end());
    LogCapture logs;
    const CrawlerResult result =
        JDCatalogCaptureCrawler(kQuick).run(task(), c.page_limit, c.item_limit, h.ctx);
    EXPECT_EQ(covers(result.pages), c.kept);
    EXPECT_EQ(result.report["pages_crawled"], c.pages_crawled);
    EXPECT_EQ(result.extras["total_items"], c.kept.size());
    Lines body = lines_of(logs, p);
    body.pop_back();  // "Fetcher closed"
    // Guards the next line, where going back from end() by more lines than exist would be
    // undefined.
    ASSERT_GE(body.size(), c.tail.size());
    EXPECT_EQ(Lines(body.end() - static_cast<long>(c.tail.size()), body.end()), c.tail);
    // Ties the steps to the page count: a run stopped by a zero limit must not expand anything
    // either.
    EXPECT_EQ(h.expand_params.size(), static_cast<std::size_t>(c.pages_crawled));
  }
}

// ---- Amazon ----

Json asin_cards(const std::vector<std::pair<std::string, std::string>>& asin_link) {
  // Each pair is the product id and the link. Either may be empty, and the entry is still written
  // as an empty string rather than left out.
  Json out = Json::array();
  for (const auto& [asin, link] : asin_link) out.push_back({{"asin", asin}, {"link", link}});
  return out;
}

// On page 1 the key of " B1 " is trimmed to B1 and repeats, the third card falls back to its link,
// the fourth has no key and is dropped, and B2 needs no link: 3 new. On page 2 the link "/dp/L1"
// equals the earlier one without its trailing space, so B3 alone is added, making 4.
TEST(AmazonCatalog, KeepsEachProductOnceByAsinElseLink) {
  Harness h;
  h.site->answers["catalog_list_amazon"] = {
      asin_cards({{"B1", "/dp/B1"}, {" B1 ", "/dp/x"}, {"", "/dp/L1 "}, {"", ""}, {"B2", ""}}),
      asin_cards({{"B1", "/dp/B1"}, {"", "/dp/L1"}, {"B3", "/dp/B3"}})};
  h.site->answers["catalog_next_amazon"] = {Json{{"success", true}},
                                            Json{{"success", false}, {"reason", "disabled"}}};
  AmazonCatalogCaptureCrawler crawler(kQuick);
  LogCapture logs;
  const CrawlerResult result = crawler.run(task(), 5, 100, h.ctx);

  const std::string p = "[AmazonCatalogCaptureCrawler] ";
  Lines body = lines_of(logs, p);
  // Skips the first four lines with this prefix, start, target, limits and opened page, which the
  // frame tests cover.
  EXPECT_EQ(
      Lines(body.begin() + 4, body.end()),
      (Lines{p + "Processing page 1", p + "Page 1: found 5 items, added 3 new, total unique: 3",
             p + "Trying next page...", p + "Processing page 2",
             p + "Page 2: found 3 items, added 1 new, total unique: 4", p + "Trying next page...",
             p + "Pagination stopped: disabled", p + "Finished: 4 items from 2 pages",
             p + "Fetcher closed"}));
  std::vector<std::string> asins, links;
  for (const Json& item : result.pages) {
    asins.push_back(item["asin"]);
    links.push_back(item["link"]);
  }
  EXPECT_EQ(asins, (std::vector<std::string>{"B1", "", "B2", "B3"}));
  // Links come resolved against the page; the kept items are the extractor's, untrimmed.
  EXPECT_EQ(links, (std::vector<std::string>{"https://shop.test/dp/B1", "https://shop.test/dp/L1 ",
                                             "", "https://shop.test/dp/B3"}));
  EXPECT_EQ(result.plan,
            (Json{{"strategy", "amazon_catalog_capture"}, {"page_limit", 5}, {"item_limit", 100}}));
  EXPECT_EQ(result.report, (Json{{"pages_crawled", 2}, {"extracted_items", 4}}));
  EXPECT_EQ(result.extras, (Json{{"strategy", "amazon_catalog_capture"},
                                 {"total_items", 4},
                                 {"note", "pages 字段为亚马逊商品结构化数据，无需后续 parser"}}));
  // A stepwise scroll before each extraction; no executor step.
  EXPECT_TRUE(h.expand_params.empty());
  // Two pages at 6 passes each give 12. The expand step is absent because this crawl scrolls by
  // itself.
  EXPECT_EQ(h.site->scroll_steps, 12);  // no page height: 6 passes a page
}

// As in the JD crawl, the page limit is tested after the click, so a run limited to one page still
// logs "Trying next page...". A null reply from the next-page script counts as not_found.
TEST(AmazonCatalog, LimitsAndStopReasons) {
  struct Case {
    const char* name;
    std::int64_t page_limit, item_limit;
    Json click;
    std::size_t kept;
    Lines tail;
  };
  const std::string p = "[AmazonCatalogCaptureCrawler] ";
  const std::vector<Case> cases = {
      {"item limit mid-page",
       5,
       3,
       Json{{"success", true}},
       3,
       {p + "Page 1: found 5 items, added 3 new, total unique: 3",
        p + "Finished: 3 items from 1 pages"}},
      {"page limit after a click",
       1,
       100,
       Json{{"success", true}},
       5,
       {p + "Trying next page...", p + "Finished: 5 items from 1 pages"}},
      {"no next link",
       1,
       100,
       nullptr,
       5,
       {p + "Trying next page...", p + "Pagination stopped: not_found",
        p + "Finished: 5 items from 1 pages"}},
      {"no pages", 0, 100, nullptr, 0, {p + "Finished: 0 items from 0 pages"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.site->answers["catalog_list_amazon"] = {
        asin_cards({{"A1", ""}, {"A2", ""}, {"A3", ""}, {"A4", ""}, {"A5", ""}})};
    h.site->answers["catalog_next_amazon"] = {c.click};
    LogCapture logs;
    const CrawlerResult result =
        AmazonCatalogCaptureCrawler(kQuick).run(task(), c.page_limit, c.item_limit, h.ctx);
    // In the first case five cards are found and three kept, so the merge stops in the middle of
    // the page once the item limit is met.
    EXPECT_EQ(result.pages.size(), c.kept);
    Lines body = lines_of(logs, p);
    body.pop_back();
    EXPECT_EQ(Lines(body.end() - static_cast<long>(c.tail.size()), body.end()), c.tail);
  }
  // A failing next-page script ends the run with its reason.
  Harness h;
  h.site->answers["catalog_list_amazon"] = {asin_cards({{"A1", ""}})};
  // Unlike a failing fetcher, a RuntimeError in this script must not leave run: the items
  // collected so far are kept and the reason is logged as js_error. A throw would fail the test at
  // the bare run call below. The limits of 3 pages and 10 items leave the script as the sole
  // reason to stop.
  h.site->before = [](const std::string& name) {
    if (name == "catalog_next_amazon") throw RuntimeError("gone");
  };
  LogCapture logs;
  AmazonCatalogCaptureCrawler(kQuick).run(task(), 3, 10, h.ctx);
  EXPECT_TRUE(logs.contains(p + "Pagination stopped: js_error"));
}

// ---- Xiaohongshu and Douyin: one expanded page ----

TEST(ExpandCatalog, OneExpandStepAndOneExtractionAsItCame) {
  // Both crawls share one shape and differ in script, wording, key and note, so those are the
  // columns of the table.
  struct Case {
    std::shared_ptr<CatalogCaptureCrawler> crawler;
    std::string class_name, script, word, key, note;
  };
  const std::vector<Case> cases = {
      {quick<XHSCatalogCaptureCrawler>(), "XHSCatalogCaptureCrawler", "catalog_list_xhs", "XHS",
       "xhs_items", "pages 字段为小红书笔记结构化数据，无需后续 parser"},
      {quick<DYCatalogCaptureCrawler>(), "DYCatalogCaptureCrawler", "catalog_list_dy", "DY",
       "dy_items", "pages 字段为抖音视频结构化数据，无需后续 parser"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.class_name);
    Harness h;
    // More cards than the item limit and repeated covers: nothing is cut or merged.
    h.site->answers[c.script] = {cards({"a", "a", "b"})};
    LogCapture logs;
    // The page limit of 4 affects the expand step and the item limit of 2 has no effect on the
    // three cards, which tells this family apart from the paged one.
    const CrawlerResult result = c.crawler->run(task(), 4, 2, h.ctx);

    const std::string p = "[" + c.class_name + "] ";
    Lines body = lines_of(logs, p);
    EXPECT_EQ(Lines(body.begin() + 4, body.end()),
              (Lines{p + "Expand (op_expand) finished",
                     p + "Extracted 3 " + c.word + " items from list page", p + "Fetcher closed"}));
    EXPECT_EQ(covers(result.pages), (std::vector<std::string>{"a", "a", "b"}));
    const Json steps = build_expand_steps(4)["steps"];
    // Pins the scaling by the page limit: 4 gives 12 repeats here, while 0 still gives 1 in the
    // test further down.
    EXPECT_EQ(steps[0]["params"]["scroll_repeat"], 12);
    EXPECT_EQ(result.plan, (Json{{"strategy", c.crawler->name()},
                                 {"page_limit", 4},
                                 {"item_limit", 2},
                                 {"expand_steps", steps}}));
    // Stops the case on a mismatch. Exactly one step is expected whatever the page limit, since
    // the limit goes into the step's parameters and not into a loop.
    ASSERT_EQ(h.expand_params, (std::vector<Json>{steps[0]["params"]}));
    // Two entries, "expand" and "extracted_items": this family reports no pages_crawled.
    ASSERT_EQ(result.report.size(), 2u);
    EXPECT_EQ(result.report["expand"][0]["name"], "op_expand");
    EXPECT_EQ(result.report["expand"][0]["ok"], true);
    EXPECT_EQ(result.report["expand"][0]["result"], h.expand_answer);
    EXPECT_EQ(result.report["extracted_items"], 3);
    EXPECT_EQ(result.extras,
              (Json{{"strategy", c.crawler->name()}, {"total_items", 3}, {"note", c.note}}));
    // The filter name matches no script, so this is the whole list, and it holds no next-page
    // script.
    EXPECT_EQ(h.without("x"),
              (Events{std::string("open ") + kStart, "step op_expand", "js " + c.script, "close"}));
  }
}

// A failed expand leaves the page as it was opened, and its cards are still worth having. Both
// families therefore go on to the extraction, and the one card has to arrive either way.
TEST(ExpandCatalog, AFailedStepIsOnlyReported) {
  for (const bool paged : {false, true}) {
    Harness h;
    h.expand_fails = true;
    h.site->answers["catalog_list_dy"] = {cards({"a"})};
    h.site->answers["catalog_list_jd"] = {cards({"a"})};
    LogCapture logs;
    const CrawlerResult result = paged ? JDCatalogCaptureCrawler(kQuick).run(task(), 1, 5, h.ctx)
                                       : DYCatalogCaptureCrawler(kQuick).run(task(), 1, 5, h.ctx);
    EXPECT_EQ(result.pages.size(), 1u);
    // The step's outcome is part of the report of the single-page crawl alone, as the paged
    // crawl's report holds just its two counts. The "finished" line is written even when the step
    // failed.
    if (!paged) {
      EXPECT_EQ(result.report["expand"][0]["ok"], false);
      EXPECT_EQ(result.report["expand"][0]["error"], "scroll failed");
      EXPECT_TRUE(logs.contains("[DYCatalogCaptureCrawler] Expand (op_expand) finished"));
    }
  }
}

// A page limit of zero does not stop this family, unlike the paged crawls: the page is still
// expanded once and extracted. The failing list script is turned into an empty result and not into
// an exception.
TEST(ExpandCatalog, PageLimitOnlyScalesTheStepAndAFailedScriptGivesNoCards) {
  Harness h;
  h.site->before = [](const std::string& name) {
    if (name == "catalog_list_xhs") throw RuntimeError("page crashed");
  };
  XHSCatalogCaptureCrawler crawler(kQuick);
  const CrawlerResult result = crawler.run(task(), 0, 50, h.ctx);
  EXPECT_EQ(h.expand_params.at(0)["scroll_repeat"], 1);
  EXPECT_EQ(h.expand_params.at(0)["max_try"], 0);
  // An empty array, not null, so a caller can loop over the pages without a special case.
  EXPECT_EQ(result.pages, Json::array());
  EXPECT_EQ(result.report["extracted_items"], 0);
  EXPECT_EQ(result.extras["total_items"], 0);
  // The list is stored under the crawl's own key only.
  EXPECT_EQ(*h.scratchpad, (Json{{"xhs_items", Json::array()}}));
}

// ---- JYSK, XXXLutz Austria, Vig Furniture: scroll and ask for more ----

TEST(MoreCatalog, TurnsAskForMoreUntilThePageHasNone) {
  // One table drives three crawls with the same loop: ask for more, extract again, add what is
  // new, and stop when no way of asking works. They differ in the fallbacks tried after the first
  // script says no.
  struct Case {
    const char* name;
    std::shared_ptr<CatalogCaptureCrawler> crawler;
    std::string list, next;
    std::map<std::string, std::vector<Json>> more_answers;  // the fallback's scripts
    // Empty for the crawls that need no change to the site while they run. It is applied after the
    // answers are in place.
    std::function<void(ScriptedSite&)> setup;
    // The longest list belongs to Vig, whose address turns consist of two scripts, the address
    // change and the scroll to the bottom. The length of this list also decides below whether "e"
    // is expected.
    Events ask_events;  // the scripts that ask for more, in order
    std::vector<std::int64_t> waits;
  };
  const Json yes = {{"success", true}};
  const Json no = {{"success", false}};
  int pushes = 0;
  // With the answers yes, yes, no, JYSK stops at its third ask. XXXLutz gains a fourth turn from
  // its load-more script, which then says no too. Vig changes the address twice, reaching the
  // fifth extraction, and stops when there is no address left to build on.
  const std::vector<Case> cases = {
      {"JYSK: the pager's next link, then none",
       quick<JYSKCatalogCaptureCrawler>(),
       "catalog_list_jysk",
       "catalog_next_jysk",
       {},
       nullptr,
       {"js catalog_next_jysk", "js catalog_next_jysk", "js catalog_next_jysk"},
       {1500, 3000, 1200, 3000, 1200, 3000}},
      {"XXXLutz: show more, then no link with page=",
       quick<XXXLutzATCatalogCaptureCrawler>(),
       "catalog_list_xxxlutz",
       "catalog_next_xxxlutz",
       {{"catalog_load_more_xxxlutz", {yes, no}}},
       nullptr,
       {"js catalog_next_xxxlutz", "js catalog_next_xxxlutz", "js catalog_next_xxxlutz",
        "js catalog_load_more_xxxlutz", "js catalog_next_xxxlutz", "js catalog_load_more_xxxlutz"},
       {1500, 3000, 1200, 3000, 1200, 3000, 1200, 3000}},
      {"Vig: load more, then the next p address, then no address",
       quick<VigFurnitureCatalogCaptureCrawler>(),
       "catalog_list_vig",
       "catalog_next_vig",
       {},
       [&pushes](ScriptedSite& site) {
         // The hook keeps references to the counter and to the site that owns it, so both have to
         // outlive the run. The counter is declared outside the table and the site lives in the
         // loop's Harness.
         site.before = [&pushes, &site](const std::string& name) {
           // The count rises on address changes alone because the name is tested first. Emptying
           // the url during the second change lets that turn finish, so the next turn is the one
           // that finds no address.
           if (name == "catalog_push_address" && ++pushes == 2) site.url = "";
         };
       },
       {"js catalog_next_vig", "js catalog_next_vig", "js catalog_next_vig",
        "js catalog_push_address", "js catalog_scroll_bottom", "js catalog_next_vig",
        "js catalog_push_address", "js catalog_scroll_bottom", "js catalog_next_vig"},
       {1500, 3000, 1200, 3000, 1200, 3000, 1200, 3000, 1200, 3000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // The first extraction stays as it came; later ones add only new covers, the first of a
    // repeated new cover, and never a card without one.
    h.site->answers[c.list] = {cards({"a", "a", "", "-"}), cards({"a", "b", "", "-", "b", "c"}),
                               cards({"d"}), cards({"c"}), cards({"e"})};
    // The last answer repeats, so from the third ask on this script keeps saying no and each later
    // turn depends on the crawl's fallback.
    h.site->answers[c.next] = {yes, yes, no};
    for (const auto& [name, answers] : c.more_answers) h.site->answers[name] = answers;
    if (c.setup) c.setup(*h.site);
    LogCapture logs;
    const CrawlerResult result = c.crawler->run(task(), 10, 100, h.ctx);

    EXPECT_TRUE(h.expand_params.empty());
    Events asks;
    for (const auto& e : *h.events) {
      if (e.starts_with("js catalog_next") || e.starts_with("js catalog_load_more") ||
          e.starts_with("js catalog_push") || e.starts_with("js catalog_scroll_bottom")) {
        // List extractions, the open and the close are left out, so what is compared is purely the
        // order in which the page was asked for more.
        asks.push_back(e);
      }
    }
    EXPECT_EQ(asks, c.ask_events);
    const std::string key = c.crawler->name();
    EXPECT_EQ(result.plan, (Json{{"strategy", key}, {"page_limit", 10}, {"item_limit", 100}}));
    // The whole report is one count, with no pages_crawled, since the turns of this family extend
    // one growing list instead of visiting separate pages.
    EXPECT_EQ(result.report, (Json{{"extracted_items", result.pages.size()}}));
    EXPECT_EQ(result.extras, (Json{{"strategy", key}}));
    // The first four come from the first extraction uncut, b and c from the second and d from the
    // third. The fourth extraction brings c again and adds nothing, yet the Vig run goes on to a
    // fifth.
    std::vector<std::string> expected = {"a", "a", "", "-", "b", "c", "d"};
    if (c.ask_events.size() > 6) expected.push_back("e");  // Vig's second address turn
    EXPECT_EQ(covers(result.pages), expected);
  }
}

// The first extraction counts as page one and is kept whole, even with an item limit of zero. The
// limits then control the turns after it: two items already meet a limit of 2, while a limit of 4
// leaves room for b and c and drops d after one click.
TEST(MoreCatalog, LimitsAndFirstExtraction) {
  struct Case {
    const char* name;
    std::int64_t page_limit, item_limit;
    std::vector<std::string> kept;
    int clicks;
  };
  const std::vector<Case> cases = {
      {"one page: no click", 1, 100, {"a", "a"}, 0},
      {"no items: first extraction only", 5, 0, {"a", "a"}, 0},
      {"first extraction fills the limit", 5, 2, {"a", "a"}, 0},
      {"limit reached mid-merge", 5, 4, {"a", "a", "b", "c"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.site->answers["catalog_list_jysk"] = {cards({"a", "a"}), cards({"b", "c", "d"})};
    h.site->answers["catalog_next_jysk"] = {Json{{"success", true}}};
    JYSKCatalogCaptureCrawler crawler(kQuick);
    const CrawlerResult result = crawler.run(task(), c.page_limit, c.item_limit, h.ctx);
    EXPECT_EQ(covers(result.pages), c.kept);
    EXPECT_EQ(std::count(h.events->begin(), h.events->end(), "js catalog_next_jysk"), c.clicks);
  }
}

// ---- Venture Design ----

TEST(VentureCatalog, ScrollTurnsWithTheNextPageAddressWhenNothingIsNew) {
  // The answers follow the turns in order: one extraction before the loop, one in turn 1, two in
  // turn 2 because the address changes, and one in turn 3, which makes five. Inserting an answer
  // shifts every later turn.
  Harness h;
  h.site->answers["catalog_list_venture"] = {
      cards({"a", "a", "-"}),  // first extraction, as it came
      cards({"a", "b"}),       // turn 1: b is new, no address change
      cards({"a", "b"}),       // turn 2: nothing new ...
      cards({"c", "c", "-"}),  // ... so the next address, and c from the shorter scroll
      cards({"c"}),            // turn 3: nothing new, and the address cannot be changed
  };
  int pushes = 0;
  h.site->before = [&](const std::string& name) {
    // The event is written before this hook runs, so the failed second change still appears in the
    // expected list. The error ends the crawl quietly and the items found so far are returned.
    if (name == "catalog_push_address" && ++pushes == 2) throw RuntimeError("history locked");
  };
  VentureDesignCatalogCaptureCrawler crawler(kQuick);
  LogCapture logs;
  const CrawlerResult result = crawler.run(task(), 10, 100, h.ctx);

  EXPECT_EQ(covers(result.pages), (std::vector<std::string>{"a", "a", "-", "b", "c"}));
  EXPECT_EQ(result.plan, (Json{{"strategy", "venturedesign_catalog_capture"},
                               {"page_limit", 10},
                               {"item_limit", 100}}));
  EXPECT_EQ(result.report, (Json{{"extracted_items", 5}}));
  EXPECT_EQ(result.extras, (Json{{"strategy", "venturedesign_catalog_capture"}}));
  // The extraction directly after the first address change belongs to the same turn. After the
  // failed change there is none, just the close.
  EXPECT_EQ(
      h.without("x"),
      (Events{std::string("open ") + kStart, "js catalog_list_venture", "js catalog_list_venture",
              "js catalog_list_venture", "js catalog_push_address", "js catalog_list_venture",
              "js catalog_list_venture", "js catalog_push_address", "close"}));
  // Five extractions are each preceded by a scroll of 7 steps, the shorter one after the address
  // change included, because without a page height each scroll gives up at the same point.
  EXPECT_EQ(h.site->scroll_steps, 7 + 7 + 7 + 7 + 7);  // no page height: stop_no_growth + 1
  // The crawl writes no line of its own: only the frame's and the extractor's.
  for (const auto& line : logs.texts()) {
    if (line.starts_with("[VentureDesignCatalogCaptureCrawler] ")) {
      EXPECT_TRUE(line.find("Starting") != std::string::npos ||
                  line.find("Target") != std::string::npos ||
                  line.find("Limits") != std::string::npos ||
                  line.find("Opened page") != std::string::npos ||
                  line.find("Fetcher closed") != std::string::npos)
          << line;
    }
  }
}

// Counts extractions to show where a run ends. With a limit of 3, turn 1 adds b, turn 2 finds b
// again, changes the address, extracts a fourth time and takes c but not d. With a limit of 2 the
// run is over after b, at two extractions.
TEST(VentureCatalog, Limits) {
  struct Case {
    const char* name;
    std::int64_t page_limit, item_limit;
    std::vector<std::string> kept;
    int extractions;
  };
  const std::vector<Case> cases = {
      {"one page", 1, 100, {"a"}, 1},
      {"no items", 5, 0, {"a"}, 1},
      {"limit in the first merge: no address change", 5, 2, {"a", "b"}, 2},
      {"limit in the second merge", 5, 3, {"a", "b", "c"}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // The repeated {"b"} is what makes turn 2 come up empty and forces the address change. With a
    // new cover there, the last case would be full one extraction earlier.
    h.site->answers["catalog_list_venture"] = {cards({"a"}), cards({"b"}), cards({"b"}),
                                               cards({"c", "d"})};
    const CrawlerResult result =
        VentureDesignCatalogCaptureCrawler(kQuick).run(task(), c.page_limit, c.item_limit, h.ctx);
    EXPECT_EQ(covers(result.pages), c.kept);
    EXPECT_EQ(std::count(h.events->begin(), h.events->end(), "js catalog_list_venture"),
              c.extractions);
  }
}

}  // namespace
}  // namespace gleanstack::crawler
