/*
 * Exercises the parts of the catalogue crawl that can be checked without a browser: the pause
 * after opening a page, the expand plan, the strategy names, the next-page address rules, and what
 * the page operations and extractors do when their ExecContext has no driver. The tests call one
 * function and compare its whole result or exception, and where order matters also the exact log
 * lines that LogCapture collected. Interrupt requests go through free functions, not through the
 * context, so they are shared between tests. The tests that raise one therefore check that it was
 * used up, as a request left pending could cut short a later wait.
 */
#include "gleanstack/crawler/strategies/catalog_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>

#include "gleanstack/core/errors.h"
#include "gleanstack/core/interrupt.h"
#include "gleanstack/core/text.h"
#include "gleanstack/crawler/strategies/catalog_capture_internal.h"
#include "tests/support/log_capture.h"

namespace gleanstack::crawler {
namespace {

using gleanstack::testing::LogCapture;
using Clock = std::chrono::steady_clock;

TEST(WaitAfterOpen, SleepsAndLogs) {
  const CrawlerContext ctx;
  LogCapture logs;
  const auto started = Clock::now();
  wait_after_open(ctx, 1);
  // The bound lies 50 ms under the requested second, so a slightly early wake-up passes. There is
  // no upper bound, because a busy machine may sleep longer.
  EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(950));
  // A wait of zero still announces itself, which is why two info lines are expected below.
  wait_after_open(ctx, 0);
  EXPECT_EQ(logs.texts("info"), (std::vector<std::string>{
                                    "[CatalogCapture] Sleep 1s after open for full rendering...",
                                    "[CatalogCapture] Sleep 0s after open for full rendering..."}));
  EXPECT_TRUE(logs.texts("warning").empty());
}

TEST(WaitAfterOpen, InterruptIsSwallowed) {
  const CrawlerContext ctx;
  LogCapture logs;
  // The request is made before the wait starts, so the test needs no second thread: the wait has
  // to notice a request that is already pending.
  request_interrupt();
  const auto started = Clock::now();
  wait_after_open(ctx);  // 10 seconds, cut short
  // Half of the default length tells a cut-short sleep from a full one and still leaves a slow
  // machine some room.
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
  // The swallowed request must also be cleared, or the next wait in this process would end early
  // for no reason.
  EXPECT_FALSE(interrupt_pending());
  EXPECT_EQ(logs.texts(),
            (std::vector<std::string>{"[CatalogCapture] Sleep 10s after open for full rendering...",
                                      "[CatalogCapture] Sleep interrupted by user"}));
}

TEST(WaitAfterOpen, TerminationPassesOn) {
  const CrawlerContext ctx;
  LogCapture logs;
  request_termination();
  const auto started = Clock::now();
  // A try block takes the place of EXPECT_THROW because the exception itself is inspected:
  // user_break() separates a termination, which must reach the caller, from the user interrupt
  // that the wait absorbs.
  try {
    wait_after_open(ctx);  // 10 seconds, cut short
    ADD_FAILURE() << "the termination was swallowed";
  } catch (const Interrupted& e) {
    EXPECT_FALSE(e.user_break());
  }
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
  // The request is used up even though its exception passes on, so the exception alone carries the
  // termination from here.
  EXPECT_FALSE(interrupt_pending());
  EXPECT_TRUE(logs.texts("warning").empty());
}

TEST(WaitAfterOpen, NegativeLengthFailsAfterTheLine) {
  const CrawlerContext ctx;
  LogCapture logs;
  EXPECT_THROW(wait_after_open(ctx, -2), ValueError);
  // The announcement is logged before the length is rejected, so the line with -2 exists although
  // no sleep was made.
  EXPECT_EQ(
      logs.texts(),
      (std::vector<std::string>{"[CatalogCapture] Sleep -2s after open for full rendering..."}));
}

TEST(ExpandSteps, ExactPlanForEachPageLimit) {
  struct Case {
    std::int64_t page_limit;
    std::int64_t scroll_repeat;
    std::int64_t max_try;
  };
  // Both numbers are three times the page limit, but only scroll_repeat has a floor of 1. A limit
  // of 5 gives 15 and 15, a limit of 0 gives 1 and 0, and a limit of -2 gives 1 and -6.
  for (const Case c : {Case{1, 3, 3}, Case{5, 15, 15}, Case{0, 1, 0}, Case{-2, 1, -6}}) {
    SCOPED_TRACE(c.page_limit);
    const Json plan = build_expand_steps(c.page_limit);
    EXPECT_EQ(plan.dump(), Json::parse(R"({"steps": [{"name": "op_expand", "params": {
                  "scroll_repeat": )" + std::to_string(c.scroll_repeat) +
                                       R"(, "max_try": )" + std::to_string(c.max_try) + R"(,
                  "load_more_selector": null, "wait_after_scroll": 5000, "initial_wait": 10,
                  "no_growth_stop": 10, "growth_threshold": 1}}]})")
                               .dump());
  }
  // Every call builds its own maps.
  Json first = build_expand_steps(2);
  // The edits reach the nested params as well as the steps list. If calls shared either one, the
  // next plan would show the 99 or the extra null.
  first["steps"][0]["params"]["scroll_repeat"] = 99;
  first["steps"].push_back(nullptr);
  EXPECT_EQ(build_expand_steps(2), Json::parse(R"({"steps": [{"name": "op_expand", "params": {
                "scroll_repeat": 6, "max_try": 6, "load_more_selector": null,
                "wait_after_scroll": 5000, "initial_wait": 10, "no_growth_stop": 10,
                "growth_threshold": 1}}]})"));
}

TEST(CatalogCrawlers, NineClassesUnderTheirKeys) {
  const std::vector<std::shared_ptr<CrawlerStrategy>> crawlers = {
      std::make_shared<JDCatalogCaptureCrawler>(),
      std::make_shared<TBCatalogCaptureCrawler>(),
      std::make_shared<XHSCatalogCaptureCrawler>(),
      std::make_shared<DYCatalogCaptureCrawler>(),
      std::make_shared<AmazonCatalogCaptureCrawler>(),
      std::make_shared<JYSKCatalogCaptureCrawler>(),
      std::make_shared<XXXLutzATCatalogCaptureCrawler>(),
      std::make_shared<VigFurnitureCatalogCaptureCrawler>(),
      std::make_shared<VentureDesignCatalogCaptureCrawler>()};
  std::vector<std::string> names;
  for (const auto& crawler : crawlers) names.push_back(crawler->name());
  EXPECT_EQ(names, (std::vector<std::string>{
                       "jd_catalog_capture", "tb_catalog_capture", "xhs_catalog_capture",
                       "dy_catalog_capture", "amazon_catalog_capture", "jysk_catalog_capture",
                       "xxxlutz_at_catalog_capture", "vigfurniture_catalog_capture",
                       "venturedesign_catalog_capture"}));
  // Strategies are looked up by name, so two classes with the same key would collide; a repeated
  // name would make the set smaller than nine.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 9u);
  // The key is also readable from the class without an instance, and has to agree with what name()
  // returns.
  EXPECT_EQ(JDCatalogCaptureCrawler::kName, "jd_catalog_capture");
}

// The first value of the key is raised by one in its old position and later repeats are dropped,
// so page=3&a=1&page=7 becomes page=4&a=1. A missing, non-integer or overlong number counts as
// page 1 and gives 2, while 0 and -3 are valid integers and give 1 and -2. Other keys also keep
// just their first value, and parameters with an empty value vanish, so page=&x=1 turns into
// x=1&page=2.
TEST(NextPageAddress, RaisesThePageNumberAndReencodesTheQuery) {
  struct Case {
    const char* url;
    const char* key;
    const char* expected;
  };
  // Only the query is decoded and encoded again: a space comes back as +, and a slash, colon,
  // quote or semicolon as a percent code. The path and the fragment keep the same characters as
  // they were, as the it's and x'y case shows.
  const Case cases[] = {
      {"http://h/list?sort=price&page=3#top", "page", "http://h/list?sort=price&page=4#top"},
      {"http://h/list", "page", "http://h/list?page=2"},
      {"http://h/list?p=3", "p", "http://h/list?p=4"},
      {"http://h/list#frag", "p", "http://h/list?p=2#frag"},
      {"http://h/list?#", "page", "http://h/list?page=2"},  // an empty fragment is dropped
      {"http://h/list?page=abc", "page", "http://h/list?page=2"},
      {"http://h/list?page=2.5", "page", "http://h/list?page=2"},
      {"http://h/list?page=0", "page", "http://h/list?page=1"},
      {"http://h/list?page=-3", "page", "http://h/list?page=-2"},
      {"http://h/list?page=%20%2B7%20", "page", "http://h/list?page=8"},
      {"http://h/list?page=99999999999999999999", "page", "http://h/list?page=2"},
      {"http://h/list?page=3&a=1&page=7", "page", "http://h/list?page=4&a=1"},
      {"http://h/list?a=1&a=2&b=&c&&page=1", "page", "http://h/list?a=1&page=2"},
      {"http://h/list?page=&x=1", "page", "http://h/list?x=1&page=2"},
      {"http://h/list?next=/a/b:c&q=%20z+y", "page",
       "http://h/list?next=%2Fa%2Fb%3Ac&q=+z+y&page=2"},
      {"http://h/list?q=caf%C3%A9~&r=it's", "page", "http://h/list?q=caf%C3%A9~&r=it%27s&page=2"},
      {"http://h/l;v=1/it's?a=b;c#x'y", "page", "http://h/l;v=1/it's?a=b%3Bc&page=2#x'y"},
      {"http://h/a#b?page=5", "page", "http://h/a?page=2#b?page=5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(catalog::next_page_address(c.url, c.key), std::optional<std::string>(c.expected));
  }
  // Unbalanced square brackets make the host impossible to split, and the function then reports no
  // address instead of a guess. The fallback functions in the next test work on such addresses as
  // plain text.
  EXPECT_EQ(catalog::next_page_address("http://[::1/list?page=3", "page"), std::nullopt);
  EXPECT_EQ(catalog::next_page_address("http://a]b/list", "p"), std::nullopt);
}

TEST(NextPageAddress, FallbacksForAddressesThatCannotBeSplit) {
  struct Case {
    const char* url;
    const char* expected;
  };
  // The number is read from the first p and written into each p that follows a ? or &, so p=3&p=9
  // ends as p=4&p=4. Without a p, the parameter is appended with & if the text already has a ?,
  // and with ? if not.
  const Case vig[] = {
      {"http://[bad/x?p=3", "http://[bad/x?p=4"},
      {"http://[bad/x?a=1&p=3&p=9#f", "http://[bad/x?a=1&p=4&p=4#f"},
      {"http://[bad/x?shop=1", "http://[bad/x?shop=1"},  // "p=" only inside another name
      {"http://[bad/x?a=1#t", "http://[bad/x?a=1#t&p=2"},
      {"http://[bad/x#t", "http://[bad/x#t?p=2"},
  };
  for (const Case& c : vig) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(catalog::vig_fallback_address(c.url), c.expected);
  }
  EXPECT_EQ(catalog::venture_fallback_address("http://[bad/x?page=5"),
            "http://[bad/x?page=5&page=2");
  EXPECT_EQ(catalog::venture_fallback_address("http://[bad/x#top"), "http://[bad/x#top?page=2");
  // The text is meant to stand inside a single-quoted script literal, where a bare quote would end
  // the literal and a bare backslash would change the character after it. Both get a backslash in
  // front.
  EXPECT_EQ(single_quoted_script_text(R"(a\b'c)"), R"(a\\b\'c)");
}

// A page operation by name, for the argument checks they all share.
struct PageOperation {
  const char* name;
  std::function<void(actions::ExecContext&, const Json&)> call;
};

// The lambdas drop the operations' results, which differ in type (a JSON map for some, a bool for
// others), so that all of them fit one signature.
std::vector<PageOperation> page_operations() {
  return {
      {"op_scroll_load_venture", [](auto& c, const Json& p) { op_scroll_load_venture(c, p); }},
      {"op_click_next_page_jd_tb", [](auto& c, const Json& p) { op_click_next_page_jd_tb(c, p); }},
      {"op_click_next_page_amazon",
       [](auto& c, const Json& p) { op_click_next_page_amazon(c, p); }},
      {"op_click_next_page_jysk", [](auto& c, const Json& p) { op_click_next_page_jysk(c, p); }},
      {"op_click_next_page_xxxlutz",
       [](auto& c, const Json& p) { op_click_next_page_xxxlutz(c, p); }},
      {"op_click_next_page_vig", [](auto& c, const Json& p) { op_click_next_page_vig(c, p); }},
      {"op_load_more_via_url_param_xxxlutz",
       [](auto& c, const Json& p) { op_load_more_via_url_param_xxxlutz(c, p); }},
      {"op_load_more_via_url_param_venture",
       [](auto& c, const Json& p) { op_load_more_via_url_param_venture(c, p); }},
      {"op_load_more_via_url_param_vig",
       [](auto& c, const Json& p) { op_load_more_via_url_param_vig(c, p); }},
  };
}

TEST(PageOperations, ParameterMapAndWaitAreCheckedBeforeTheBrowser) {
  actions::ExecContext no_browser;
  for (const auto& op : page_operations()) {
    SCOPED_TRACE(op.name);
    // The context has no browser, so an operation that used the driver before checking its
    // argument would either throw something other than TypeError or return quietly, and both fail
    // the test.
    for (const Json& bad : {Json(nullptr), Json::array(), Json("p"), Json(1)}) {
      try {
        op.call(no_browser, bad);
        ADD_FAILURE() << "no error for " << bad.dump();
      } catch (const TypeError& e) {
        EXPECT_EQ(std::string(e.what()), "argument 'p' must be dict, not " + type_name(bad));
      }
    }
  }
  // A wait that cannot be converted fails before the driver is asked (which would be a
  // RuntimeError here).
  const std::pair<const char*, std::function<void(const Json&)>> waits[] = {
      {"wait_after_click", [&](const Json& p) { op_click_next_page_jd_tb(no_browser, p); }},
      {"wait_after_click", [&](const Json& p) { op_click_next_page_amazon(no_browser, p); }},
      {"wait_after_click", [&](const Json& p) { op_click_next_page_vig(no_browser, p); }},
      {"wait_after_click",
       [&](const Json& p) { op_load_more_via_url_param_xxxlutz(no_browser, p); }},
      {"wait_after", [&](const Json& p) { op_load_more_via_url_param_venture(no_browser, p); }},
      {"wait_after_click", [&](const Json& p) { op_load_more_via_url_param_vig(no_browser, p); }},
      {"repeat", [&](const Json& p) { op_scroll_load_venture(no_browser, p); }},
      {"stop_no_growth", [&](const Json& p) { op_scroll_load_venture(no_browser, p); }},
  };
  // Some of these operations, such as the Amazon click, turn a driver failure into a normal
  // result. Their wait conversion lies outside that guard, so a bad parameter still reaches the
  // caller as an exception.
  for (const auto& [key, call] : waits) {
    SCOPED_TRACE(key);
    // Text that is no number has a usable type but a bad value, hence ValueError; null and a list
    // cannot be converted at all, hence TypeError.
    EXPECT_THROW(call(Json{{key, "soon"}}), ValueError);
    EXPECT_THROW(call(Json{{key, nullptr}}), TypeError);
    EXPECT_THROW(call(Json{{key, Json::array()}}), TypeError);
  }
}

TEST(PageOperations, WithoutADriver) {
  LogCapture logs;
  actions::ExecContext no_browser;
  // The JD/Taobao click lets the failure through; the others count it as no click.
  EXPECT_THROW(op_click_next_page_jd_tb(no_browser, Json::object()), RuntimeError);
  EXPECT_EQ(op_click_next_page_amazon(no_browser, Json::object()),
            (Json{{"clicks", 0}, {"stopped_reason", "js_error"}}));
  EXPECT_EQ(op_click_next_page_jysk(no_browser, Json::object()), (Json{{"clicks", 0}}));
  EXPECT_FALSE(op_load_more_via_url_param_xxxlutz(no_browser, Json::object()));
  // The address push needs the snapshot, whose failure propagates.
  EXPECT_THROW(op_load_more_via_url_param_vig(no_browser, Json::object()), RuntimeError);
  EXPECT_EQ(logs.texts(), (std::vector<std::string>{
                              "[op_click_next_page_amazon] JS exec failed: ExecContext has no "
                              "browser",
                              "[op_click_next_page_amazon] No next page: js_error"}));

  // Stepwise scrolling: the scroll steps fail quietly, the first sleep is made, then the
  // snapshot fails.
  const auto started = Clock::now();
  EXPECT_THROW(do_smart_scroll(no_browser, 5, 120, 2), RuntimeError);
  // The bound is just under the 120 ms passed as the pause, which proves that one sleep came
  // before the exception.
  EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(110));
}

TEST(Extractors, WithoutADriverStoreAnEmptyList) {
  LogCapture logs;
  actions::ExecContext no_browser;
  // An old value is planted first, so the test can tell a stored empty list from a key that was
  // never written.
  no_browser.scratchpad()["tb_list_items"] = "old";
  EXPECT_EQ(extract_tb_list_items(no_browser), Json::array());
  EXPECT_EQ(no_browser.scratchpad()["tb_list_items"], Json::array());
  EXPECT_EQ(logs.texts(), (std::vector<std::string>{
                              "[extract_tb_list_items] Extracting up to 50 TB items...",
                              "[extract_tb_list_items] JS exec failed: ExecContext has no browser",
                              "[extract_tb_list_items] extracted=0"}));

  // Amazon reads the page address in a guarded step; Douyin lets that failure through.
  EXPECT_EQ(extract_amazon_list_items(no_browser, 3, "a"), Json::array());
  EXPECT_EQ(no_browser.scratchpad()["a"], Json::array());
  EXPECT_THROW(extract_dy_list_items(no_browser, 3, "d"), RuntimeError);
  // The Douyin extractor fails before it reaches its store, so the key stays absent instead of
  // holding an empty list.
  EXPECT_FALSE(no_browser.scratchpad().contains("d"));

  // Without a scratchpad the store fails after the count line.
  logs.clear();
  actions::ExecContext no_scratchpad;
  no_scratchpad.scratchpad_ref.reset();
  EXPECT_THROW(extract_venture_list_items(no_scratchpad), AttributeError);
  // The count is logged before the result is stored, so it is the last info line even though the
  // call then throws.
  EXPECT_EQ(logs.texts("info").back(), "[extract_venture_list_items] extracted=0");
  EXPECT_EQ(logs.texts("info").front(),
            "[extract_venture_list_items] Extracting up to 200 VentureDesign items...");
}

}  // namespace
}  // namespace gleanstack::crawler
