// Clicks that load another page, and pages that grow while they are scrolled, on every browser
// driver: a click that starts a navigation counts as made, wherever the system clicks, and
// every scroll loop follows a feed until it has stopped growing.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "gleanstack/actions/base.h"
#include "gleanstack/actions/builtin.h"
#include "gleanstack/actions/operators/expand.h"
#include "gleanstack/actions/operators/pagination.h"
#include "gleanstack/actions/operators/pagination_steps.h"
#include "gleanstack/actions/operators/visit.h"
#include "gleanstack/core/values.h"
#include "gleanstack/crawler/strategies/catalog_capture.h"
#include "tests/support/driver_kinds.h"
#include "tests/support/http_server.h"

namespace gleanstack {
namespace {

using actions::ExecContext;
using std::chrono::milliseconds;
using testing::DriverKind;

// Runs page-changing clicks and scroll loops on each driver kind, since a click must count even
// when its page is replaced, and a loop must notice when a feed has stopped growing. One test
// server serves the whole suite, while each test gets its driver on a blank page and shares it
// with the actions through ctx_. The click tests compare an operator's answer with the page that
// really arrived; the growth tests compare it with counters kept by the fixture page.
class PageMoves : public ::testing::TestWithParam<DriverKind> {
 protected:
  // The server is started once and not per test. All page addresses are built from it, so it has
  // to be up before the first open() and stay until the last test is done.
  static void SetUpTestSuite() {
    server_ = std::make_unique<testing::TestServer>();
    server_->start();
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    GLEANSTACK_REQUIRE_DRIVER(GetParam());
    // The test and ctx_ hold the same driver, so js() and arrived() look at the very page the
    // actions work on.
    driver_ = testing::DriverKinds::instance().on_blank_page(GetParam());
    ctx_.browser = driver_;
  }

  static std::string url(const std::string& path) { return server_->url(path); }
  void open(const std::string& path) { driver_->goto_url(url(path), "load"); }
  Json js(const std::string& script) { return driver_->eval_js(script); }
  // Whether the page of the chain numbered n came (within 30 s).
  bool arrived(int n) { return driver_->wait_for_selector("#page-" + std::to_string(n), 30000); }
  // Waits (up to 30 s) until the address is `address` and its document is complete.
  bool arrived_at(const std::string& address) {
    // 600 rounds with a pause of 50 ms make up the 30 s, not counting the time the calls
    // themselves take.
    for (int i = 0; i < 600; ++i) {
      try {
        // The address can change before the document is ready, so both are required. A call that
        // throws while the page is being replaced counts as "not yet" and is tried again.
        if (driver_->current_url() == address && js("document.readyState") == "complete") {
          return true;
        }
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(milliseconds(50));
    }
    return false;
  }

  inline static std::unique_ptr<testing::TestServer> server_;
  std::shared_ptr<browser::BrowserAdapter> driver_;
  ExecContext ctx_;
};

// ---- clicks that load another page ----

TEST_P(PageMoves, AmazonNextLinkTwentyTimesInARow) {
  // Each page of the chain leads to the next, so the loop needs no further open().
  open("/moves/chain.html");
  int clicks = 0;
  int pages = 0;
  for (int n = 1; n <= 20; ++n) {
    const Json result = crawler::op_click_next_page_amazon(ctx_, {{"wait_after_click", 0}});
    if (result == Json{{"clicks", 1}, {"stopped_reason", "success"}}) ++clicks;
    // Without the new page the next click would hit the old one, so the loop ends. Counting clicks
    // and pages apart shows whether the answer or the navigation failed.
    if (!arrived(n)) break;
    ++pages;
  }
  EXPECT_EQ(clicks, 20);
  EXPECT_EQ(pages, 20);
}

TEST_P(PageMoves, EverySiteClickThatLoadsTheNextPageCounts) {
  // The operators differ in their return type, so each is wrapped to give Json and can be compared
  // in one loop.
  struct Case {
    const char* page;
    std::function<Json(ExecContext&)> click;
    Json answer;
    const char* next;  // the address the click leads to
  };
  const Json no_wait = {{"wait_after_click", 0}};
  const Case cases[] = {
      {"jd/list.html",
       [&](ExecContext& c) { return crawler::op_click_next_page_jd_tb(c, no_wait); },
       {{"clicks", 1}, {"stopped_reason", "success"}},
       "jd/list.html?page=2"},
      {"tb/list.html",
       [&](ExecContext& c) { return crawler::op_click_next_page_jd_tb(c, no_wait); },
       {{"clicks", 1}, {"stopped_reason", "success"}},
       "tb/list.html?page=2"},
      {"amazon/list.html",
       [&](ExecContext& c) { return crawler::op_click_next_page_amazon(c, no_wait); },
       {{"clicks", 1}, {"stopped_reason", "success"}},
       "amazon/list.html?page=2"},
      {"jysk/list.html",
       [&](ExecContext& c) { return crawler::op_click_next_page_jysk(c, no_wait); },
       {{"clicks", 1}},
       "jysk/list.html?page=2"},
      {"xxxlutz/list.html",
       [&](ExecContext& c) { return crawler::op_click_next_page_xxxlutz(c, no_wait); },
       {{"clicks", 1}},
       "xxxlutz/list.html?page=2"},
      {"vig/list.html",
       [&](ExecContext& c) { return crawler::op_click_next_page_vig(c, no_wait); },
       {{"clicks", 1}},
       "vig/list.html?p=2"},
      {"xxxlutz/links.html",
       [&](ExecContext& c) {
         // This one returns a bool, which is why its expected answer is true and not a map with
         // clicks.
         return Json(crawler::op_load_more_via_url_param_xxxlutz(c, no_wait));
       },
       true, "xxxlutz/links.html?page=2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    open("/sites/" + std::string(c.page));
    EXPECT_EQ(c.click(ctx_), c.answer);
    // Waiting for the full load also keeps the next open() from cutting into a navigation that is
    // still running.
    EXPECT_TRUE(arrived_at(url("/sites/" + std::string(c.next))));
  }
}

TEST_P(PageMoves, PaginateFollowsANextLinkAndALoadMoreLink) {
  // Keeps scrolling and watching to a minimum so that the click decides the outcome. The 500 ms
  // after it give the navigation time to show up as url_changed.
  const Json quick = {{"scroll_repeat", 1},
                      {"wait_after_scroll", 0},
                      {"settle_watch", false},
                      {"wait_after_click", 500},
                      {"max_try", 1}};
  open("/moves/chain.html");
  Json p = quick;
  p["mode"] = "click_next";
  p["next_selector"] = "#next";
  Json result = actions::op_paginate(ctx_, p);
  EXPECT_EQ(result["success"], true) << result;
  EXPECT_EQ(result["url_changed"], true);
  EXPECT_EQ(result["clicks"], 1);
  EXPECT_EQ(result["stopped_reason"], "success");
  // The second half goes on from page 1, so this page has to be there before the next click.
  EXPECT_TRUE(arrived(1));

  // Starting again from the shared settings drops the mode and the next_selector of the first
  // half.
  p = quick;
  p["mode"] = "click_load_more";
  p["load_more_selector"] = ".load-more";
  result = actions::op_paginate(ctx_, p);
  EXPECT_EQ(result["success"], true) << result;
  EXPECT_EQ(result["url_changed"], true);
  EXPECT_EQ(result["clicks"], 1);
  EXPECT_TRUE(arrived(2));
}

TEST_P(PageMoves, LoadMoreClicksThatLoadAnotherPageCount) {
  open("/moves/chain.html");
  // max_try limits the clicks to two, and the second has to find its link on the page the first
  // one loaded.
  const Json result = actions::op_click_load_more(
      ctx_, {{"selector", ".load-more"}, {"max_try", 2}, {"wait_after_click", 500}});
  // Each click brought the next page, one list item longer.
  EXPECT_EQ(result["clicked"], 2) << result;
  EXPECT_TRUE(arrived(2));
}

TEST_P(PageMoves, BuiltinClickOnALinkToAnotherPage) {
  open("/moves/chain.html");
  // The action answers with the selector and not with a count, so only the page that arrives
  // proves the navigation.
  EXPECT_EQ(actions::act_click(ctx_, {{"selector", "#next"}}), (Json{{"clicked", "#next"}}));
  EXPECT_TRUE(arrived(1));
}

TEST_P(PageMoves, ClickEachKeepsEveryDetailPage) {
  open("/visit/links.html");
  // Sets the operator's timeouts and pauses explicitly for this run instead of leaving them to the
  // defaults.
  const actions::ClickEachOptions waits{.target_timeout = milliseconds(3000),
                                        .poll_timeout = milliseconds(5000),
                                        .poll_interval = milliseconds(50),
                                        .retry_pause = milliseconds(50),
                                        .reload_pause = milliseconds(50)};
  const Json result = actions::op_click_each(ctx_, {{"item_selector", "li.card"}}, waits);
  EXPECT_EQ(result, (Json{{"visited", 3}, {"as", "child_pages"}}));
  Json urls = Json::array();
  // The "as" value of the answer is the scratchpad key under which the visited pages are kept.
  // Their addresses are compared in order, so a page lost, repeated or swapped would fail.
  for (const Json& page : ctx_.scratchpad()["child_pages"]) urls.push_back(page["url"]);
  EXPECT_EQ(urls, (Json{url("/visit/detail.html?id=1"), url("/visit/detail.html?id=2"),
                        url("/visit/detail.html?id=3")}));
}

// ---- pages that grow ----

// A feed that grows three times, one item each time it is scrolled to a new bottom: every
// loop stops exactly `no_growth_stop` (2) passes after the pass that brought the last item.
TEST_P(PageMoves, ScrollLoopsFollowAFeedUntilItStopsGrowing) {
  constexpr int kLoads = 3;
  constexpr int kStop = 2;
  // Reads the page's own counters, independent of what a loop reports: 3 loads, 3 + 3 = 6 items
  // and 3 + 2 = 5 steps. A loop that stops too early or runs on too long misses one of them.
  const auto check_feed = [&](const std::string& loop) {
    SCOPED_TRACE(loop);
    EXPECT_EQ(js("window.__loads"), kLoads);
    EXPECT_EQ(js("document.querySelectorAll('#feed .item').length"), 3 + kLoads);
    EXPECT_EQ(js("window.__steps"), kLoads + kStop);
  };
  // The limit of 20 is far above the 5 passes expected, so the flat passes must end the loop. The
  // 250 ms give the feed time to add its item before the height is compared again.
  const Json scroll = {{"scroll_repeat", 20},
                       {"initial_wait", 0},
                       {"wait_after_scroll", 250},
                       {"no_growth_stop", kStop}};

  open("/moves/grow.html");
  Json result = actions::op_scroll_smart(ctx_, scroll);
  EXPECT_EQ(result["scrolled"], kLoads + kStop);
  EXPECT_EQ(result["stopped_early"], true);
  // Despite its name, total_nodes holds the height of the page here.
  EXPECT_EQ(result["total_nodes"], js("document.documentElement.scrollHeight"));
  check_feed("op_scroll_smart");

  // Loading the page again resets the feed and its counters for the next loop.
  open("/moves/grow.html");
  Json p = scroll;
  p["pre_wait_ms"] = 0;
  result = actions::op_expand(ctx_, p);
  EXPECT_EQ(result["scrolled"], kLoads + kStop);
  EXPECT_EQ(result["stopped_early"], true);
  check_feed("op_expand");

  open("/moves/grow.html");
  // This loop returns nothing, so the page's counters are the only evidence of how it ran.
  crawler::do_smart_scroll(ctx_, 20, 250, kStop);
  check_feed("stepwise scroll");

  open("/moves/grow.html");
  result = actions::pagination::hard_scroll_to_bottom(
      ctx_, {.repeat = 20, .wait_ms = 250, .stop_no_growth = kStop});
  EXPECT_EQ(result["scrolled"], kLoads + kStop);
  check_feed("bottom scroll");
}

TEST_P(PageMoves, PaginateCountsGrowthInHeightAlone) {
  open("/pagination/blank.html");
  // The click stretches an existing element from 100px to 3000px and adds none, so growth can be
  // seen in the height but not in the number of nodes.
  js("document.body.innerHTML = '<div id=\"spacer\" style=\"height:100px\"></div>"
     "<button id=\"grow\" onclick=\"document.getElementById(\\'spacer\\').style.height="
     "\\'3000px\\'\">Grow</button>'; 0");
  const Json result = actions::op_paginate(ctx_, {{"next_selector", "#grow"},
                                                  {"scroll_repeat", 1},
                                                  {"wait_after_scroll", 0},
                                                  {"settle_watch", false},
                                                  {"wait_after_click", 0}});
  // A node count that stays the same must not turn the click into a failure: the change in height
  // alone makes it a success.
  EXPECT_EQ(result["content_changed"], true) << result;
  EXPECT_EQ(result["nodes_delta"], 0);
  EXPECT_EQ(result["success"], true);
  EXPECT_EQ(result["stopped_reason"], "success");
}

// Names each run after its driver kind, so a failing test shows the driver in its name and not
// just a number.
std::string kind_name(const ::testing::TestParamInfo<DriverKind>& info) {
  return testing::driver_kind_name(info.param);
}

// Without this the parameterised tests above would have no driver kinds to run on. A kind added to
// the list is covered by all of them at once.
INSTANTIATE_TEST_SUITE_P(Drivers, PageMoves, ::testing::ValuesIn(testing::kEveryDriverKind),
                         kind_name);

}  // namespace
}  // namespace gleanstack
