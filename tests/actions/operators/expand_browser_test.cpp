// The settle wait and the expand operators on real Chromium.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gleanstack/actions/operators/expand.h"
#include "gleanstack/actions/operators/settle_watch.h"
#include "gleanstack/browser/page_height.h"
#include "gleanstack/core/errors.h"
#include "tests/actions/operators/snapshot_driver.h"
#include "tests/support/log_capture.h"

namespace gleanstack::actions {
namespace {

using gleanstack::testing::LogCapture;

// Drives the settle wait, the load-more clicker, the smart scroll and the combined expand operator
// on live pages, and compares their results and log lines. Expected node counts are built from a
// count taken in the page just before the operator runs, so they hold whatever else the page
// contains. Log captures are cleared or newly made between runs where exact lines are compared.
// The expand test comes last and uses the logged start parameters to see what it hands to the
// other three operators.
std::vector<std::string> lines_starting(const LogCapture& logs, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& text : logs.texts()) {
    if (text.starts_with(prefix)) out.push_back(text);
  }
  return out;
}

// Adds the list count to the shared browser fixture, which supplies the page, the context and the
// script helper. The settle tests use element_count() instead, as that operator counts differently
// from the load-more one.
class ExpandBrowser : public gleanstack::testing::OperatorBrowserTest {
 protected:
  // The elements that the load-more operator counts.
  std::int64_t list_nodes() {
    // This selector list has to match the operator's own, or the expected totals drift apart. An
    // element that matches several parts is counted once, because it is one query.
    return js("document.querySelectorAll('a, [data-item], [data-sku], article, li, section, "
              ".item, [class*=\"feed\"], [class*=\"note\"], [class*=\"aweme\"]').length")
        .get<std::int64_t>();
  }
};

TEST_F(ExpandBrowser, SettleWatchOnAStillPage) {
  LogCapture logs;
  open("list.html");
  const std::string n = std::to_string(element_count());
  // With two rounds of 0 ms the waited time stays 0, so the result depends on the counts alone.
  EXPECT_EQ(op_settle_watch(ctx_, {{"wait_ms", 0},
                                   {"check_dom_stable", "false"},  // a non-empty text is true
                                   {"stable_rounds", 2},
                                   {"stable_interval_ms", 0}}),
            (Json{{"waited_ms", 0}, {"stable", true}}));
  // The five lines are the start parameters, the first count, the two rounds and the closing
  // summary.
  EXPECT_EQ(lines_starting(logs, "[op_settle_watch] ").size(), 5u);
  EXPECT_EQ(logs.texts("debug"), (std::vector<std::string>{
                                     "[op_settle_watch] start dom stable check, initial nodes=" + n,
                                     "[op_settle_watch] round 1/2: nodes=" + n + " delta=0",
                                     "[op_settle_watch] round 2/2: nodes=" + n + " delta=0"}));
  EXPECT_EQ(logs.texts("info").back(),
            "[op_settle_watch] waited=0ms stable=True (check_dom_stable=True)");

  // A negative interval fails at the first sample, after the first count.
  logs.clear();
  // The negative interval gets past the reading of the parameters and raises when the wait is due,
  // so the one debug line left behind is the initial count.
  EXPECT_THROW(op_settle_watch(
                   ctx_, {{"wait_ms", 0}, {"check_dom_stable", true}, {"stable_interval_ms", -1}}),
               ValueError);
  EXPECT_EQ(logs.texts("debug").size(), 1u);

  // This driver is never started. It lives on the stack, so the shared pointer gets a deleter that
  // does nothing, and the driver is declared before the context that points to it.
  browser::DevtoolsDriver idle(gleanstack::testing::shared_chromium().endpoint());
  ExecContext not_started;
  not_started.browser = std::shared_ptr<browser::BrowserAdapter>(&idle, [](auto*) {});
  try {
    // The driver's error passes through the operator and is not turned into an unstable result.
    // The try block is there because the message is compared too.
    op_settle_watch(not_started, {{"wait_ms", 0}, {"check_dom_stable", true}});
    ADD_FAILURE() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "DevtoolsDriver not started");
  }
}

TEST_F(ExpandBrowser, SettleWatchOnAPageThatNeverSettlesTakesEverySample) {
  LogCapture logs;
  open("ticker.html");  // ten new elements every 50 ms
  // Ten elements every 50 ms make about 30 per 150 ms sample, far above the threshold of 5, so no
  // round counts as stable. The waited time is the sum of the intervals, 3 x 150 = 450, and not a
  // measured time, which is why it can be compared exactly.
  EXPECT_EQ(op_settle_watch(ctx_, {{"wait_ms", 0},
                                   {"check_dom_stable", true},
                                   {"stable_rounds", 3},
                                   {"stable_interval_ms", 150},
                                   {"stable_threshold", 5}}),
            (Json{{"waited_ms", 450}, {"stable", false}}));
  EXPECT_EQ(lines_starting(logs, "[op_settle_watch] round ").size(), 3u);
  // How many of these lines appear depends on timing, so it is enough that there is one.
  EXPECT_FALSE(lines_starting(logs, "[op_settle_watch] DOM not stable (delta=").empty());
  EXPECT_EQ(logs.texts("info").back(),
            "[op_settle_watch] waited=450ms stable=False (check_dom_stable=True)");
}

TEST_F(ExpandBrowser, ClickLoadMoreCountsTheClicksThatGrewThePage) {
  LogCapture logs;
  open("load_more.html?k=3");
  const std::int64_t n = list_nodes();
  const auto s = [](std::int64_t v) { return std::to_string(v); };
  // Each successful click adds 5 nodes, giving n + 15 after three. A click counts only when the
  // page grew, so the fourth try ends the run without raising the number, long before the default
  // limit of 15.
  EXPECT_EQ(op_click_load_more(ctx_, {{"selector", ".load-more"}, {"wait_after_click", 0}}),
            (Json{{"clicked", 3}, {"last_nodes", n + 15}}));
  // The fourth click finds no button: this driver clicks nothing and the page does not grow.
  EXPECT_EQ(
      logs.texts("debug"),
      (std::vector<std::string>{"[op_click_load_more] try 1/15: +5 nodes (total " + s(n + 5) + ")",
                                "[op_click_load_more] try 2/15: +5 nodes (total " + s(n + 10) + ")",
                                "[op_click_load_more] try 3/15: +5 nodes (total " + s(n + 15) + ")",
                                "[op_click_load_more] try 4/15: no growth (before=" + s(n + 15) +
                                    ", after=" + s(n + 15) + ")"}));
  EXPECT_EQ(logs.texts("info").back(),
            "[op_click_load_more] selector=.load-more clicked=3 last_nodes=" + s(n + 15));

  // Growth is kept relative because the base count differs from page to page.
  struct Case {
    const char* page;
    Json params;
    Json expected;  // "clicked", and "last_nodes" as growth over the first count
  };
  // With stop_on_no_growth off, the three tries all run but none counts. A growth of 0 reaches a
  // threshold of 0, so three idle clicks count as 3. A growth of 5 meets a threshold of 5 but not
  // 6; in the last case the run stops after one uncounted click, yet last_nodes includes the 5 new
  // nodes.
  const Case cases[] = {
      {"load_more.html", {{"max_try", 0}}, {0, 0}},
      {"load_more.html", {{"max_try", -2}}, {0, 0}},
      {"load_more.html?mode=noop", {{"max_try", 3}, {"stop_on_no_growth", false}}, {0, 0}},
      {"load_more.html?mode=noop", {{"max_try", "3"}, {"growth_threshold", 0}}, {3, 0}},
      {"load_more.html?k=9", {{"max_try", "2"}, {"growth_threshold", "5"}}, {2, 10}},
      {"load_more.html?k=9", {{"max_try", 2}, {"growth_threshold", 6}}, {0, 5}},
  };
  for (const Case& c : cases) {
    // Clicks change the page, so every case loads it again and takes its first count before the
    // operator runs.
    open(c.page);
    const std::int64_t first = list_nodes();
    Json params = c.params;
    params["selector"] = ".load-more";
    params["wait_after_click"] = 0;
    EXPECT_EQ(op_click_load_more(ctx_, params),
              (Json{{"clicked", c.expected[0]}, {"last_nodes", first + c.expected[1].get<int>()}}))
        << c.page << " " << c.params;
  }

  // Without a selector every driver refuses the click: the run ends at once.
  logs.clear();
  open("load_more.html");
  const std::int64_t first = list_nodes();
  // The refused click is logged at debug level and the normal result comes back with the first
  // count; nothing is thrown.
  EXPECT_EQ(op_click_load_more(ctx_, {{"selector", nullptr}}),
            (Json{{"clicked", 0}, {"last_nodes", first}}));
  EXPECT_EQ(logs.texts("debug"),
            (std::vector<std::string>{
                "[op_click_load_more] click failed at try 1: click 需要 selector 或 xpath"}));
  EXPECT_EQ(logs.texts("info").back(),
            "[op_click_load_more] selector=None clicked=0 last_nodes=" + s(first));
}

TEST_F(ExpandBrowser, SmartScrollFollowsAFeedByItsHeight) {
  // The DevTools driver tells the height as "scroll_height": the feed is followed until its
  // last batch.
  open("feed.html?batches=2");
  // The jitter value is a text that is no number, and the run still succeeds.
  const Json result = op_scroll_smart(ctx_, {{"scroll_repeat", 40},
                                             {"initial_wait", 0},
                                             {"wait_after_scroll", 100},
                                             {"no_growth_stop", 3},
                                             {"jitter_ms", "ignored"},
                                             {"human_scroll", true}});
  // Stopping early is the expected end here: both batches are loaded, then three scrolls in a row
  // bring no new height. The exact number of scrolls depends on timing, so it is only required to
  // stay below 40.
  EXPECT_EQ(result["stopped_early"], true);
  EXPECT_EQ(js("window.__batches"), 2);
  // Despite its name, total_nodes holds the page height after a scroll run.
  EXPECT_EQ(result["total_nodes"], js(std::string(browser::kPageHeightScript)));
  EXPECT_LT(result["scrolled"].get<int>(), 40);

  // A snapshot's own "scrollHeight" comes first: one that never changes ends the run after the
  // first step and no_growth_stop unchanged ones.
  LogCapture logs;
  // The callback edits the snapshot the operator reads, so the height stays 777 whatever the real
  // page does. This driver is outside the fixture, so the test starts and closes it itself.
  gleanstack::testing::EditedSnapshotDriver fixed(gleanstack::testing::shared_chromium().endpoint(),
                                                  [](Json& c) { c["scrollHeight"] = 777; });
  fixed.start();
  fixed.goto_url(url("feed.html?batches=2"), "load");
  ExecContext ctx;
  ctx.browser = std::shared_ptr<browser::BrowserAdapter>(&fixed, [](auto*) {});
  // The last height starts at -1, so the first scroll always looks like growth. Two unchanged ones
  // then reach the limit: 1 + 2 = 3 scrolls out of 10.
  EXPECT_EQ(op_scroll_smart(ctx, {{"scroll_repeat", 10},
                                  {"initial_wait", 0},
                                  {"wait_after_scroll", 0},
                                  {"no_growth_stop", 2}}),
            (Json{{"scrolled", 3}, {"stopped_early", true}, {"total_nodes", 777}}));
  fixed.close();
  // The first info line is taken from the capture itself, so the comparison fixes the three lines
  // after it and the total of four.
  EXPECT_EQ(logs.texts("info"),
            (std::vector<std::string>{
                logs.texts("info").front(),
                "[op_scroll_smart] start: target_scrolls=10, wait_after_scroll=0ms, "
                "no_growth_stop=2",
                "[op_scroll_smart] Stopped early after 3 scrolls (no growth for 2 consecutive "
                "scrolls, height=777)",
                "[op_scroll_smart] finished: scrolled=3, stopped_early=True, final_height=777"}));
  EXPECT_EQ(logs.texts("debug"),
            (std::vector<std::string>{
                "[op_scroll_smart] Scroll 1: growth detected (height: -1 \u2192 777)",
                "[op_scroll_smart] Scroll 2: no growth (height=777, no_growth_count=1)",
                "[op_scroll_smart] Scroll 3: no growth (height=777, no_growth_count=2)"}));

  // A feed that never ends runs every step.
  open("feed.html?batches=1000&every=1");
  // A negative initial_wait is accepted, unlike the negative interval of the settle wait. Only
  // stopped_early is compared, because the final height depends on how many batches arrived.
  EXPECT_EQ(op_scroll_smart(ctx_, {{"scroll_repeat", 3},
                                   {"initial_wait", -1},
                                   {"wait_after_scroll", 100},
                                   {"no_growth_stop", 0}})["stopped_early"],
            false);
}

TEST_F(ExpandBrowser, ExpandRunsItsPhasesInOrder) {
  LogCapture logs;
  open("load_more.html?k=2");
  const std::int64_t n = list_nodes();
  // Load-more phase only: the node count stands in the result.
  EXPECT_EQ(
      op_expand(
          ctx_,
          {{"pre_wait_ms", 0}, {"load_more_selector", ".load-more"}, {"wait_after_click", 0}}),
      (Json{{"clicked", 2}, {"scrolled", 0}, {"stopped_early", false}, {"total_nodes", n + 10}}));
  // The settle phase runs even for a wait of 0 and receives nothing but wait_ms, so no DOM check
  // is requested.
  EXPECT_EQ(lines_starting(logs, "[op_settle_watch] start params="),
            (std::vector<std::string>{"[op_settle_watch] start params={\"wait_ms\": 0}"}));
  // The parameters that were not given reach the clicker with their defaults filled in, so this
  // line also pins those defaults.
  EXPECT_EQ(lines_starting(logs, "[op_click_load_more] start params="),
            (std::vector<std::string>{
                "[op_click_load_more] start params={\"selector\": \".load-more\", \"max_try\": 15, "
                "\"wait_after_click\": 0, \"growth_threshold\": 1, \"stop_on_no_growth\": true}"}));

  // Both phases: the scroll phase's height wins over the node count.
  logs.clear();
  open("load_more.html?k=1");
  // The negative pre-wait is tolerated. The scroll phase needs two scrolls: the first is growth
  // from -1, the second is unchanged and reaches no_growth_stop 1.
  EXPECT_EQ(op_expand(ctx_, {{"pre_wait_ms", -5},
                             {"load_more_selector", ".load-more"},
                             {"scroll_repeat", "4"},
                             {"wait_after_click", 0},
                             {"initial_wait", 0},
                             {"wait_after_scroll", 0},
                             {"no_growth_stop", 1}}),
            (Json{{"clicked", 1},
                  {"scrolled", 2},
                  {"stopped_early", true},
                  {"total_nodes", js(std::string(browser::kPageHeightScript))}}));
  // The text "4" arrives as the number 4, so expand converts it before handing it on.
  EXPECT_EQ(lines_starting(logs, "[op_scroll_smart] start params="),
            (std::vector<std::string>{
                "[op_scroll_smart] start params={\"scroll_repeat\": 4, \"initial_wait\": 0, "
                "\"wait_after_scroll\": 0, \"no_growth_stop\": 1, \"growth_threshold\": 1}"}));

  // A bad value handed on fails inside the phase that reads it.
  open("load_more.html");
  // A text that is no number gives a ValueError, while a list in place of the selector gives a
  // TypeError; both leave expand instead of being logged and skipped like a refused click.
  EXPECT_THROW(
      op_expand(ctx_,
                {{"pre_wait_ms", 0}, {"load_more_selector", ".load-more"}, {"max_try", "abc"}}),
      ValueError);
  EXPECT_THROW(op_expand(ctx_, {{"pre_wait_ms", 0}, {"load_more_selector", Json::array({"x"})}}),
               TypeError);
}

}  // namespace
}  // namespace gleanstack::actions
