// The pagination operator, its strategies and its page-state helpers on real Chromium.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gleanstack/actions/operators/pagination.h"
#include "gleanstack/actions/operators/pagination_steps.h"
#include "gleanstack/core/errors.h"
#include "tests/actions/operators/snapshot_driver.h"
#include "tests/support/log_capture.h"

namespace gleanstack::actions {
namespace {

using gleanstack::testing::EditedSnapshotDriver;
using gleanstack::testing::LogCapture;
namespace pg = pagination;

// Short waits: no settle wait, no pause between scroll steps.
Json quick(Json params) {
  // These two overwrite the caller's values, so a test that needs a scroll wait sets it on the
  // returned map, as the ticker test does.
  params["settle_watch"] = false;
  params["wait_after_scroll"] = 0;
  // The bottom of a page that does not grow ends each bottom scroll at once.
  if (!params.contains("no_growth_stop")) params["no_growth_stop"] = 1;
  return params;
}

std::vector<std::string> lines_starting(const LogCapture& logs, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& text : logs.texts()) {
    if (text.starts_with(prefix)) out.push_back(text);
  }
  return out;
}

// Builds the complete result map expected from op_paginate. The scrolled value is fixed at 2, so
// it fits runs that take two scroll steps in all, which quick() brings about by ending each bottom
// scroll early. The nodes_added value stops at zero: from 20 to 17 nodes the delta is -3 but added
// is 0.
Json report(bool success, const char* strategy, bool url_changed, bool content_changed,
            std::int64_t clicks, std::int64_t before, std::int64_t after, const char* reason,
            const std::string& diagnostic) {
  return Json{{"success", success},
              {"strategy", strategy},
              {"url_changed", url_changed},
              {"content_changed", content_changed},
              {"clicks", clicks},
              {"scrolled", 2},
              {"nodes_before", before},
              {"nodes_after", after},
              {"nodes_delta", after - before},
              {"nodes_added", after > before ? after - before : 0},
              {"stopped_reason", reason},
              {"diagnostic", diagnostic}};
}

class PaginationBrowser : public gleanstack::testing::OperatorBrowserTest {
 protected:
  // Converted to text in the page, so undefined, NaN and numbers stay distinguishable.
  std::string counter() { return js("String(window.__op_paginate_page)").get<std::string>(); }
};

TEST_F(PaginationBrowser, PageStateSummaryOfTheDriversSnapshot) {
  open("list.html");
  const Json summary = pg::get_snapshot(ctx_);
  EXPECT_EQ(summary["nodes"], element_count());
  EXPECT_EQ(summary["url"], url("list.html"));
  // The driver writes the height as "scroll_height", which the summary reads when the
  // snapshot has no "scrollHeight".
  const Json height = summary["raw"]["scroll_height"];
  EXPECT_GT(height.get<std::int64_t>(), 0);
  EXPECT_EQ(summary["scroll_height"], height);

  // A second driver on the same browser, whose edit function alters the snapshot before the
  // summary is made. Both drivers have the same page open, so element counts taken through the
  // fixture serve for this one too.
  EditedSnapshotDriver edited(gleanstack::testing::shared_chromium().endpoint(), nullptr);
  edited.start();
  edited.goto_url(url("list.html"), "load");
  ExecContext ctx;
  // The driver lives on the stack, so the shared pointer gets a deleter that does nothing; the
  // context must not be used after the driver is gone.
  ctx.browser = std::shared_ptr<browser::BrowserAdapter>(&edited, [](auto*) {});
  const std::int64_t total = element_count();
  struct Case {
    EditedSnapshotDriver::Edit edit;
    Json nodes;
    Json height;
    Json url;
  };
  // A total_nodes of 0 gives way to nodes, here 15. With total_nodes removed and scrollHeight at
  // 3200, the node figure is 3200 as well. When both heights are present scrollHeight wins, the
  // text 12 is read as a number, 1234.5 is cut to 1234, and an empty URL stays empty.
  const Case cases[] = {
      {[](Json& c) { c["total_nodes"] = 0, c["nodes"] = 15; }, 15, height, url("list.html")},
      {[](Json& c) { c.erase("total_nodes"), c["scrollHeight"] = 3200; }, 3200, 3200,
       url("list.html")},
      {[](Json& c) { c["scroll_height"] = 5000; }, total, 5000, url("list.html")},
      {[](Json& c) { c["total_nodes"] = "12", c["scrollHeight"] = 1234.5, c["url"] = ""; }, 12,
       1234, ""},
      // Neither key: the page's own height, as a driver without one gets it.
      {[](Json& c) { c.erase("scroll_height"); }, total, height, url("list.html")},
  };
  for (const Case& c : cases) {
    edited.edit = c.edit;
    const Json s = pg::get_snapshot(ctx);
    EXPECT_EQ(s["nodes"], c.nodes) << s;
    EXPECT_EQ(s["scroll_height"], c.height) << s;
    EXPECT_EQ(s["url"], c.url) << s;
  }
  // Text that is not a number is an error and does not fall back to another count.
  edited.edit = [](Json& c) { c["total_nodes"] = "many"; };
  EXPECT_THROW(pg::get_snapshot(ctx), ValueError);
  edited.close();

  browser::DevtoolsDriver idle(gleanstack::testing::shared_chromium().endpoint());
  ExecContext not_started;
  not_started.browser = std::shared_ptr<browser::BrowserAdapter>(&idle, [](auto*) {});
  // A driver that was never started gives an empty summary instead of an error, and the counter
  // calls below are just as tolerant: the read returns its fallback and the write does not throw.
  EXPECT_EQ(pg::get_snapshot(not_started),
            (Json{{"raw", Json::object()}, {"nodes", 0}, {"url", ""}, {"scroll_height", 0}}));
  EXPECT_EQ(pg::get_or_init_page_index(not_started, 4), 4);
  EXPECT_NO_THROW(pg::set_page_index(not_started, 2));
}

TEST_F(PaginationBrowser, PageCounterRules) {
  open("blank.html");
  struct Case {
    const char* held;
    std::int64_t fallback;
    std::int64_t page;
    const char* after;
  };
  // A finite number above zero is accepted and returned without its fraction, but the page keeps
  // 3.7. Zero, text, NaN and Infinity are replaced by the fallback, which is raised to at least 1
  // and written back: undefined with -5 gives 1.
  const Case cases[] = {
      {"3", 9, 3, "3"},         {"3.7", 1, 3, "3.7"},     {"0", 4, 4, "4"},
      {"'3'", 4, 4, "4"},       {"NaN", 2, 2, "2"},       {"Infinity", 1, 1, "1"},
      {"undefined", 4, 4, "4"}, {"undefined", 0, 1, "1"}, {"undefined", -5, 1, "1"},
  };
  for (const Case& c : cases) {
    js(std::string("window.__op_paginate_page = ") + c.held + "; 0");
    EXPECT_EQ(pg::get_or_init_page_index(ctx_, c.fallback), c.page) << c.held;
    EXPECT_EQ(counter(), c.after) << c.held;
  }
  // Writing has the same floor: 0 and -2 are stored as 1.
  for (const auto& [page, after] : {std::pair{0, "1"}, std::pair{-2, "1"}, std::pair{12, "12"}}) {
    pg::set_page_index(ctx_, page);
    EXPECT_EQ(counter(), after) << page;
  }
  // The counter lives with the document.
  open("blank.html");
  EXPECT_EQ(counter(), "undefined");
}

TEST_F(PaginationBrowser, BottomScrollStepsToTheRealBottom) {
  LogCapture logs;
  open("feed.html?batches=0");
  // The 50 steps are a ceiling that the scroll should not reach; a count below it shows that the
  // bottom ended the loop.
  const Json result = pg::hard_scroll_to_bottom(ctx_, {.repeat = 50, .wait_ms = 0});
  const std::int64_t steps = result["scrolled"].get<std::int64_t>();
  const std::int64_t height = js("document.documentElement.scrollHeight").get<std::int64_t>();
  EXPECT_GT(steps, 1);
  EXPECT_LT(steps, 50);
  EXPECT_EQ(result["final_height"], height);
  // Five pixels of slack for the bottom test, because scroll positions can be fractional while
  // heights are rounded.
  EXPECT_EQ(js("window.scrollY + window.innerHeight >= document.documentElement.scrollHeight - 5"),
            true);
  EXPECT_EQ(logs.texts(),
            (std::vector<std::string>{
                "[_hard_scroll_to_bottom] start(bottom-detect): max_repeat=50, wait_ms=0",
                "[_hard_scroll_to_bottom] reached bottom after " + std::to_string(steps) +
                    " scrolls, final_height=" + std::to_string(height),
                "[_hard_scroll_to_bottom] finished: scrolled=" + std::to_string(steps) +
                    ", final_height=" + std::to_string(height)}));

  // A page no taller than the window: the bottom at every step, which ends the scroll once the
  // page has not grown for stop_no_growth steps.
  open("list.html");
  const Json list_height = js("document.documentElement.scrollHeight");
  // The default allows five steps without growth, so 5 of the 9 permitted steps run. A limit of 1
  // stops after the first, and -2 behaves like 1.
  EXPECT_EQ(pg::hard_scroll_to_bottom(ctx_, {.repeat = 9, .wait_ms = 0}),
            (Json{{"scrolled", 5}, {"final_height", list_height}}));
  EXPECT_EQ(pg::hard_scroll_to_bottom(ctx_, {.repeat = 9, .wait_ms = 0, .stop_no_growth = 1}),
            (Json{{"scrolled", 1}, {"final_height", list_height}}));
  EXPECT_EQ(pg::hard_scroll_to_bottom(ctx_, {.repeat = 9, .wait_ms = 0, .stop_no_growth = -2}),
            (Json{{"scrolled", 1}, {"final_height", list_height}}));
}

TEST_F(PaginationBrowser, KeywordSearchPicksTheBestVisibleControl) {
  open("blank.html");
  struct Case {
    const char* html;
    Json report;  // found, clicked, disabled, reason, text
    Json hits;
  };
  auto clicked = [](const char* text) {
    return Json{{"found", true},
                {"clicked", true},
                {"disabled", false},
                {"reason", "clicked"},
                {"text", text}};
  };
  // A disabled control counts as found and keeps its text, so the caller can name it.
  auto disabled = [](const char* text) {
    return Json{{"found", true},
                {"clicked", false},
                {"disabled", true},
                {"reason", "disabled"},
                {"text", text}};
  };
  const Json not_found{{"found", false},
                       {"clicked", false},
                       {"disabled", false},
                       {"reason", "not_found"},
                       {"text", ""}};
  // Matching ignores letter case and surrounding white space. A control is disabled by a class
  // name that merely contains disabled or inactive, by the disabled attribute, or by aria-disabled
  // equal to true in lower case; TRUE does not count. The keywords cover English and Chinese, for
  // next page as well as for load more.
  const Case cases[] = {
      // an exact match beats an earlier substring match
      {R"(<a onclick="h('a');">Next chapters</a><button onclick="h('b');">Next</button>)",
       clicked("Next"),
       {"b"}},
      {R"(<a onclick="h('a');">下一页（共 20 页）</a><div onclick="h('d');">下一页</div>)",
       clicked("下一页"),
       {"d"}},
      // among exact matches "a" and "button" come before "div"
      {R"(<div onclick="h('d');">Next</div><a onclick="h('a');">Next</a>)", clicked("Next"), {"a"}},
      {R"(<button onclick="h('b');">NEXT</button>)", clicked("NEXT"), {"b"}},
      {"<a onclick=\"h('a')\">\n   下一页 \n </a>", clicked("下一页"), {"a"}},
      {R"(<a onclick="h('a');">Next page ›</a>)", clicked("Next page ›"), {"a"}},
      {R"(<p>Nothing to see</p><button onclick="h('m');">Load more</button>)",
       clicked("Load more"),
       {"m"}},
      {R"(<button onclick="h('m');">加载更多</button>)", clicked("加载更多"), {"m"}},
      // hidden matches are passed over
      {R"(<a style="display:none" onclick="h('x');">Next</a>)"
       R"(<a style="display:inline-block;width:0;height:0;overflow:hidden" onclick="h('y');">Next</a>)"
       R"(<button style="opacity:0" onclick="h('z');">Next</button>)"
       R"(<button style="visibility:hidden" onclick="h('w');">Next</button>)"
       R"(<a onclick="h('v');">Next</a>)",
       clicked("Next"),
       {"v"}},
      // collapsed visibility and a place outside the window still count as visible
      {R"(<a style="visibility:collapse" onclick="h('c');">Next</a><a onclick="h('v');">Next</a>)",
       clicked("Next"),
       {"c"}},
      {R"(<a style="position:absolute;top:5000px" onclick="h('o');">Next</a>)",
       clicked("Next"),
       {"o"}},
      // the chosen control is disabled: nothing else is tried
      {R"(<a class="pager-next disabled" onclick="h('x');">Next</a><a onclick="h('y');">Next</a>)",
       disabled("Next"), Json::array()},
      {R"(<a class="is-inactive" onclick="h('x');">Next</a>)", disabled("Next"), Json::array()},
      {R"(<button class="btn-disabled-look" onclick="h('x');">Next</button>)", disabled("Next"),
       Json::array()},
      {R"(<button disabled onclick="h('x');">Next</button>)", disabled("Next"), Json::array()},
      {R"(<button aria-disabled="true" onclick="h('x');">Next</button>)", disabled("Next"),
       Json::array()},
      {R"(<button aria-disabled="TRUE" onclick="h('t');">Next</button>)", clicked("Next"), {"t"}},
      {R"(<p>Nothing to see</p><a>Previous</a>)", not_found, Json::array()},
  };
  for (const Case& c : cases) {
    inject(c.html);
    EXPECT_EQ(pg::click_next_auto(ctx_), c.report) << c.html;
    // Several candidates share the same text, so the recorded hits are what tells which one was
    // clicked, and that just one was.
    EXPECT_EQ(hits(), c.hits) << c.html;
  }
}

TEST_F(PaginationBrowser, SelectorClicksAndTheirFallbacks) {
  open("blank.html");
  // The first match is the target, visible or not.
  inject(R"(<a id="first" style="display:none" onclick="h('hidden');">Next</a>)"
         R"(<a onclick="h('shown');">Next</a>)");
  Json report = pg::click_element_by_selector(ctx_, "a");
  EXPECT_EQ(report["found"], true);
  EXPECT_EQ(report["clicked"], true);
  EXPECT_EQ(hits(), Json::array({"hidden"}));

  inject(R"(<button id="go" onclick="h('go');">Go</button>)");
  // An own click property hides the built-in method, so the first attempt throws and a dispatched
  // event takes over; the inline handler still runs. The trailing 0 makes the script's value a
  // plain number instead of a function.
  js("document.getElementById('go').click = function () { throw new Error('blocked'); }; 0");
  EXPECT_EQ(pg::click_element_by_selector(ctx_, "#go"), (Json{{"found", true},
                                                              {"clicked", true},
                                                              {"disabled", false},
                                                              {"reason", "clicked_by_event"},
                                                              {"text", "Go"}}));
  EXPECT_EQ(hits(), Json::array({"go"}));

  // With both ways blocked the element is found but no click gets through.
  js("document.getElementById('go').dispatchEvent = function () { throw new Error('no'); }; 0");
  EXPECT_EQ(pg::click_element_by_selector(ctx_, "#go")["reason"], "click_failed");
  // The strategy reports attempted as true with zero clicks, which sets this apart from a missing
  // or disabled button.
  EXPECT_EQ(pg::do_click_next(ctx_, {{"next_selector", "#go"}}),
            (Json{{"strategy", "click_next"},
                  {"attempted", true},
                  {"clicks", 0},
                  {"stopped_reason", "click_failed"},
                  {"diagnostic", "点击下一页失败: click_failed"}}));

  // The selector is invalid CSS, so the query throws in the page; the exception comes back as the
  // reason and not as a C++ error.
  report = pg::click_element_by_selector(ctx_, "a[");
  EXPECT_EQ(report["found"], false);
  EXPECT_TRUE(report["reason"].get<std::string>().starts_with("exception:")) << report;
}

TEST_F(PaginationBrowser, ClickNextStrategyOutcomes) {
  LogCapture logs;
  open("blank.html");
  const Json not_found{{"strategy", "click_next"},
                       {"attempted", false},
                       {"clicks", 0},
                       {"stopped_reason", "not_found"},
                       {"diagnostic", "未找到下一页按钮"}};

  inject(R"(<p>no pager</p>)");
  EXPECT_EQ(pg::do_click_next(ctx_, {{"wait_after_click", 0}}), not_found);
  // Without a click the page counter is not even created.
  EXPECT_EQ(counter(), "undefined");

  // A given selector that matches nothing does not fall back to the keyword search.
  inject(R"(<button onclick="h('next');">Next</button>)");
  EXPECT_EQ(pg::do_click_next(ctx_, {{"next_selector", ".pager-next"}}), not_found);
  EXPECT_EQ(hits(), Json::array());

  inject(R"(<span class="next disabled">Next</span>)");
  EXPECT_EQ(pg::do_click_next(ctx_, {{"wait_after_click", 0}}),
            (Json{{"strategy", "click_next"},
                  {"attempted", false},
                  {"clicks", 0},
                  {"stopped_reason", "disabled"},
                  {"diagnostic", "下一页按钮已禁用: Next"}}));

  logs.clear();
  inject(R"(<button id="go" onclick="h('go');">Go</button>)");
  // An empty next_selector gives way to click_next_selector, and a negative wait is accepted.
  EXPECT_EQ(pg::do_click_next(ctx_, {{"next_selector", ""},
                                     {"click_next_selector", "#go"},
                                     {"wait_after_click", -500}}),
            (Json{{"strategy", "click_next"},
                  {"attempted", true},
                  {"clicks", 1},
                  {"stopped_reason", "success"},
                  {"diagnostic", "点击下一页成功: Go"}}));
  EXPECT_EQ(hits(), Json::array({"go"}));
  // The missing counter starts at 1 and the successful click moves it to 2.
  EXPECT_EQ(counter(), "2");
  EXPECT_EQ(logs.texts(),
            (std::vector<std::string>{
                "[_do_click_next] selector=#go, info={\"found\": true, \"clicked\": "
                "true, \"disabled\": false, \"reason\": \"clicked\", \"text\": \"Go\"}"}));
  // The page still holds the button labelled Go, which is no keyword, and a wait given as text
  // raises no error.
  pg::do_click_next(ctx_, {{"wait_after_click", "0"}});
  EXPECT_EQ(counter(), "2");  // the keyword search found nothing to click
  EXPECT_EQ(logs.texts().back(),
            "[_do_click_next] auto, info={\"found\": false, \"clicked\": false, \"disabled\": "
            "false, \"reason\": \"not_found\", \"text\": \"\"}");

  // Bad parameters fail before anything is clicked.
  EXPECT_THROW(pg::do_click_next(ctx_, {{"next_selector", Json::array({"#go"})}}), TypeError);
  // A null wait throws although the selector is good, and the unchanged hits show that the wait
  // was read before the click.
  EXPECT_THROW(pg::do_click_next(ctx_, {{"next_selector", "#go"}, {"wait_after_click", nullptr}}),
               TypeError);
  EXPECT_EQ(hits(), Json::array({"go"}));

  // An answer that is not JSON counts as an empty report.
  inject(R"(<button onclick="h('next');">Next</button>)");
  // The page script builds its answer with JSON.stringify, so replacing it there forces an empty
  // answer.
  js("JSON.stringify = function () { return ''; }; 0");
  EXPECT_EQ(pg::do_click_next(ctx_, {{"wait_after_click", 0}}), not_found);
}

TEST_F(PaginationBrowser, LoadMoreStrategyOutcomes) {
  struct Case {
    const char* page;
    Json params;
    const char* reason;
    bool attempted;
    std::int64_t clicks;
    std::string diagnostic;
    const char* counter;
  };
  const std::string gone = "加载更多按钮消失（可能已无更多内容）";
  // A round clicks the matching buttons, waits and counts nodes again. With k=2 two rounds click
  // and the third finds nothing, which gives button_gone. In noop mode growth is 0, below the
  // default threshold of 1, so it ends with no_growth; with a threshold of 0 the same page runs
  // all 3 rounds. The counter is written just when the round limit ends the loop, even a limit of
  // 0.
  const Case cases[] = {
      {"load_more.html?k=2", Json::object(), "button_gone", true, 2, gone, "undefined"},
      {"load_more.html?k=10",
       {{"max_try", 2}},
       "max_rounds",
       true,
       2,
       "完成 2 轮批量点击，共点击 2 次",
       "2"},
      {"load_more.html",
       {{"load_more_selector", ".nothing"}},
       "not_found",
       false,
       0,
       "未找到加载更多按钮: .nothing",
       "undefined"},
      {"load_more.html",
       {{"load_more_selector", "button["}},
       "not_found",
       false,
       0,
       "未找到加载更多按钮: button[",
       "undefined"},
      {"load_more.html?mode=disabled", Json::object(), "click_failed", false, 0,
       "存在加载更多元素，但本轮未成功点击任何一个", "undefined"},
      {"load_more.html?mode=noop", Json::object(), "no_growth", true, 1,
       "点击 1 次后无明显新增内容（最后一轮增长=0）", "undefined"},
      {"load_more.html?buttons=3&k=3", Json::object(), "button_gone", true, 3, gone, "undefined"},
      {"load_more.html?mode=noop",
       {{"growth_threshold", 0}, {"max_try", "3"}},
       "max_rounds",
       true,
       3,
       "完成 3 轮批量点击，共点击 3 次",
       "2"},
      {"load_more.html",
       {{"max_try", 0}},
       "max_rounds",
       true,
       0,
       "完成 0 轮批量点击，共点击 0 次",
       "2"},
      {"load_more.html?k=1",
       {{"load_more_selector", ""}, {"click_load_more_selector", ".load-more"}},
       "button_gone",
       true,
       1,
       gone,
       "undefined"},
  };
  for (const Case& c : cases) {
    open(c.page);
    Json params = c.params;
    // An empty selector counts as given and is left alone, so that the last case can reach its
    // fallback parameter.
    if (!params.contains("load_more_selector")) params["load_more_selector"] = ".load-more";
    params["wait_after_click"] = 0;
    // The baseline for the first round's growth, taken before anything is clicked.
    const std::int64_t before = pg::get_snapshot(ctx_)["nodes"].get<std::int64_t>();
    EXPECT_EQ(pg::do_click_load_more(ctx_, params, before), (Json{{"strategy", "click_load_more"},
                                                                  {"attempted", c.attempted},
                                                                  {"clicks", c.clicks},
                                                                  {"stopped_reason", c.reason},
                                                                  {"diagnostic", c.diagnostic}}))
        << c.page << " " << c.params;
    EXPECT_EQ(counter(), c.counter) << c.page << " " << c.params;
  }

  LogCapture logs;
  open("load_more.html?k=2");
  const std::int64_t n = pg::get_snapshot(ctx_)["nodes"].get<std::int64_t>();
  pg::do_click_load_more(ctx_, {{"load_more_selector", ".load-more"}, {"wait_after_click", 0}}, n);
  const auto s = [](std::int64_t v) { return std::to_string(v); };
  // Two clicks add nine nodes net, 5 in the first round and 4 in the second. Round 3 finds no
  // button and ends without another node count.
  EXPECT_EQ(
      logs.texts(),
      (std::vector<std::string>{
          "[_do_click_load_more] selector=.load-more, max_rounds=5, wait_after=0, threshold=1",
          "[_do_click_load_more] round 1: found=1, clicked=1",
          "[_do_click_load_more] round 1 after wait: nodes " + s(n) + "\u2192" + s(n + 5) +
              ", growth=5",
          "[_do_click_load_more] round 2: found=1, clicked=1",
          // the second click also removed the button
          "[_do_click_load_more] round 2 after wait: nodes " + s(n + 5) + "\u2192" + s(n + 9) +
              ", growth=4",
          "[_do_click_load_more] round 3: found=0, clicked=0"}));
}

TEST_F(PaginationBrowser, UrlStrategyNavigates) {
  struct Case {
    const char* start;
    const char* held;  // a counter already in the page, or null
    Json params;
    const char* lands;
  };
  // The number comes from the URL parameter unless the page already holds a counter: with 7 held,
  // page=2 in the URL leads to 8. A template replaces {page} with the next number and keeps the
  // rest of its text.
  const Case cases[] = {
      {"list.html?page=1", nullptr, Json::object(), "list.html?page=2"},
      {"list.html?pn=2", nullptr, {{"url_param", "pn"}}, "list.html?pn=3"},
      {"list.html?page=2", "7", Json::object(), "list.html?page=8"},
      {"list.html?page=1",
       nullptr,
       {{"url_next_template", "list.html?pn={page}&last=9"}},
       "list.html?pn=2&last=9"},
  };
  for (const Case& c : cases) {
    open(c.start);
    if (c.held != nullptr) js(std::string("window.__op_paginate_page = ") + c.held + "; 0");
    Json params = c.params;
    // Time for the navigation to take effect before the address is read back.
    params["wait_after_click"] = 300;
    const Json result = pg::do_url_param_paginate(ctx_, params, "");
    EXPECT_EQ(result["stopped_reason"], "success") << c.start << " " << result;
    EXPECT_EQ(driver_->current_url(), url(c.lands)) << c.start;
  }
}

TEST_F(PaginationBrowser, PaginateByUrlParameter) {
  // The wait after the navigation lets the next page come before it is scrolled.
  LogCapture logs;
  open("list.html?page=1");
  // Counted before the call; page 2 has as many elements, so content_changed is false and the URL
  // change alone makes the run a success.
  const std::int64_t n = element_count();
  EXPECT_EQ(op_paginate(ctx_, quick({{"mode", "url_param"}, {"wait_after_click", 1000}})),
            report(true, "url_param", true, false, 0, n, n, "success", "URL 翻页已执行: page 1→2"));
  EXPECT_EQ(driver_->current_url(), url("list.html?page=2"));
  // The start line is copied from the log itself, so this fixes the order and the text of the two
  // lines that follow it.
  EXPECT_EQ(lines_starting(logs, "[op_paginate] "),
            (std::vector<std::string>{
                logs.texts().front(),
                "[op_paginate] after pre-scroll: nodes_before=" + std::to_string(n) +
                    ", url_before=" + url("list.html?page=1") + ", scrolled=1",
                "[op_paginate] \u2713 Success | strategy=url_param | nodes: " + std::to_string(n) +
                    "\u2192" + std::to_string(n) +
                    "(+0) | url_changed=True content_changed=False | reason=success "
                    "diag=URL 翻页已执行: page 1→2"}));

  // The last page has fewer items: the node count falls and that is a change too.
  open("list.html?page=2");
  const std::int64_t before = element_count();
  // The strategy key is accepted in place of mode.
  const Json last =
      op_paginate(ctx_, quick({{"strategy", "url_param"}, {"wait_after_click", 1000}}));
  // The after count is 3 lower, so report() expects a delta of -3 and a nodes_added of 0.
  EXPECT_EQ(last, report(true, "url_param", true, true, 0, before, before - 3, "success",
                         "URL 翻页已执行: page 2→3"));
}

TEST_F(PaginationBrowser, PaginateByNextLinkUntilItIsDisabled) {
  open("list.html?page=2");
  const std::int64_t n = element_count();
  // No mode is given, so the automatic order applies and the next link is tried first.
  const Json result = op_paginate(ctx_, quick({{"wait_after_click", 300}}));
  EXPECT_EQ(result,
            report(true, "click_next", true, true, 1, n, n - 3, "success", "点击下一页成功: Next"));
  EXPECT_EQ(driver_->current_url(), url("list.html?page=3&last=3"));
  EXPECT_EQ(counter(), "2");  // written in the new document, which started without one

  // Capture begins after the first run, so the warning list holds the second run alone.
  LogCapture logs;
  const std::int64_t m = element_count();
  // The mode is trimmed and lower-cased before it is compared.
  EXPECT_EQ(
      op_paginate(ctx_, quick({{"mode", " Click_Next "}, {"wait_after_click", 0}})),
      report(false, "click_next", false, false, 0, m, m, "disabled", "下一页按钮已禁用: Next"));
  // A failed run is logged at warning level.
  EXPECT_EQ(
      logs.texts("warning"),
      (std::vector<std::string>{"[op_paginate] \u2717 Failed | strategy=click_next | nodes: " +
                                std::to_string(m) + "\u2192" + std::to_string(m) +
                                "(+0) | url_changed=False content_changed=False | reason=disabled "
                                "diag=下一页按钮已禁用: Next"}));
}

TEST_F(PaginationBrowser, AutoFallsBackToLoadMoreOnlyWhenNothingWasClicked) {
  open("load_more.html?k=2");
  const std::int64_t n = element_count();
  // The page has no next control, so the load-more strategy runs in its place. Its own reason
  // would be button_gone, but the changed page turns the final reason into success and keeps the
  // diagnostic. The 9 nodes are 5 from the first click and 4 from the second.
  EXPECT_EQ(
      op_paginate(ctx_, quick({{"load_more_selector", ".load-more"}, {"wait_after_click", 0}})),
      report(true, "click_load_more", false, true, 2, n, n + 9, "success",
             "加载更多按钮消失（可能已无更多内容）"));

  // The next control was chosen but the click failed: no load-more clicks.
  open("blank.html");
  inject(
      R"(<button id="n">Next</button><button class="load-more" onclick="h('more');">+</button>)");
  // Blocks both click() and the event fallback on this one button, which leaves the strategy with
  // attempted true and no click.
  js("var b = document.getElementById('n');"
     "b.click = function () { throw new Error('x'); };"
     "b.dispatchEvent = function () { throw new Error('y'); }; 0");
  const Json result =
      op_paginate(ctx_, quick({{"load_more_selector", ".load-more"}, {"wait_after_click", 0}}));
  EXPECT_EQ(result["strategy"], "click_next");
  EXPECT_EQ(result["stopped_reason"], "click_failed");
  // The load-more button has a working handler, so an empty list proves it was left alone.
  EXPECT_EQ(hits(), Json::array());
}

TEST_F(PaginationBrowser, AClickThatChangesNothingIsNoChange) {
  open("blank.html");
  inject(R"(<button>Next</button>)");
  const std::int64_t n = element_count();
  // The click itself worked, so clicks is 1, but success needs a change in the page or its URL.
  // The reason becomes no_change and a note is appended to the strategy's diagnostic.
  EXPECT_EQ(op_paginate(ctx_, quick({{"wait_after_click", 0}})),
            report(false, "click_next", false, false, 1, n, n, "no_change",
                   "点击下一页成功: Next（操作成功执行，但 URL 未变化且节点数无增长）"));
}

TEST_F(PaginationBrowser, APageThatOnlyGrowsTallerHasChanged) {
  open("blank.html");
  // The click adds no element and stretches one to 3000px, so the node count cannot reveal the
  // change and the scroll height has to.
  inject(
      R"(<div id="spacer" style="height:100px"></div>)"
      R"(<button id="grow" onclick="document.getElementById('spacer').style.height='3000px'">Grow</button>)");
  const Json result =
      op_paginate(ctx_, quick({{"next_selector", "#grow"}, {"wait_after_click", 0}}));
  EXPECT_EQ(result["content_changed"], true);
  EXPECT_EQ(result["nodes_delta"], 0);
  EXPECT_EQ(result["success"], true);
  EXPECT_EQ(result["stopped_reason"], "success");
  EXPECT_EQ(result["diagnostic"], "点击下一页成功: Grow");
}

TEST_F(PaginationBrowser, UnknownModeSucceedsWhenThePageChangesAnyway) {
  open("ticker.html");  // new elements every 50 ms
  // No strategy has this name, so nothing is clicked and the result depends on whether the page
  // changes by itself.
  Json params = quick({{"mode", "scroll"}});
  // Set after quick(), which would reset it to 0. At 200 ms per scroll step the page has time to
  // add several elements during the run.
  params["wait_after_scroll"] = 200;
  const Json result = op_paginate(ctx_, params);
  EXPECT_EQ(result["success"], true);
  EXPECT_EQ(result["strategy"], "scroll");
  EXPECT_EQ(result["stopped_reason"], "success");
  // The diagnostic still says that the strategy is unknown, even though the run counts as a
  // success.
  EXPECT_EQ(result["diagnostic"], "未知策略: scroll");
  EXPECT_EQ(result["clicks"], 0);
}

}  // namespace
}  // namespace gleanstack::actions
