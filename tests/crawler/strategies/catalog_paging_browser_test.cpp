// Next-page clicks, load more by address parameter and stepwise scrolling on the fixture sites,
// on real Chromium.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "gleanstack/browser/page_height.h"
#include "gleanstack/core/errors.h"
#include "gleanstack/crawler/strategies/catalog_capture.h"
#include "gleanstack/crawler/strategies/catalog_capture_internal.h"
#include "tests/crawler/strategies/catalog_browser.h"
#include "tests/support/log_capture.h"

namespace gleanstack::crawler {
namespace {

using gleanstack::testing::LogCapture;
using Clock = std::chrono::steady_clock;
using Pauses = std::vector<std::int64_t>;
using std::chrono::milliseconds;

// Runs the catalog crawler's paging and scrolling operators against fixture pages in a real
// browser and checks the returned Json, the address reached and, in places, the log lines and
// pauses. Most tests open a page, reshape it by script, then call an operator on ctx_. Three
// driver members steer a test: `answer` replies to script calls in place of the page, or lets them
// run when it gives nullopt; `edit` changes the snapshot before the operator reads it; `scripts`
// records what was run. They keep their state within a test, so later steps have to reset them.
const Json kNoWait = Json{{"wait_after_click", 0}};

// Adds a click counter kept on the page's window object. Loading another document discards it, so
// watch_clicks() has to follow open(), and clicks() only speaks for the document in which the
// counter was set up.
class NextPage : public gleanstack::testing::CatalogBrowserTest {
 protected:
  // Counts the clicks that reach the page from here on (see clicks()).
  void watch_clicks() {
    // Listening in the capture phase counts a click before a handler on the control itself could
    // stop it from spreading. The closing 0 gives the script a plain number as its result.
    js("window.__clicks = 0; document.addEventListener('click', function () {"
       " window.__clicks += 1; }, true); 0");
  }
  Json clicks() { return js("window.__clicks"); }
};

// The fixtures' next controls load the next page, as the sites' do: a click counts as made
// although the page it ran in goes away.
TEST_F(NextPage, JdAndTaobao) {
  // Collects across all the steps until logs.clear(), so the list checked further down is in call
  // order.
  LogCapture logs;
  open("jd/list.html");
  EXPECT_EQ(op_click_next_page_jd_tb(ctx_, kNoWait),
            (Json{{"clicks", 1}, {"stopped_reason", "success"}}));
  // With a wait of 0 the operator may return before the next document is there, so the address is
  // checked separately from the answer.
  EXPECT_TRUE(arrived_at("jd/list.html?page=2"));

  // A disabled JD control ends the search, even with a Taobao button on the page.
  open("jd/list.html");
  watch_clicks();
  // The disabled class is appended after a space, so the control keeps its old class and still
  // matches the substring selector. Only its state changes, not whether it can be found.
  js("document.querySelector('div[class*=\"_pagination_next\"]').className += "
     "' _pagination_next_disabled_1jczn_9';"
     "document.body.insertAdjacentHTML('beforeend', '<button class=\"next-next\">next</button>')");
  EXPECT_EQ(op_click_next_page_jd_tb(ctx_, kNoWait),
            (Json{{"clicks", 0}, {"stopped_reason", "jd_disabled"}}));
  // The answer alone would not show whether the Taobao button had been clicked after all; the
  // counter does.
  EXPECT_EQ(clicks(), 0);

  open("tb/list.html");
  const auto started = Clock::now();
  // A wait given as text is read as a number: "250" has to hold the call for at least 250 ms.
  EXPECT_EQ(op_click_next_page_jd_tb(ctx_, {{"wait_after_click", "250"}}),
            (Json{{"clicks", 1}, {"stopped_reason", "success"}}));
  EXPECT_GE(Clock::now() - started, milliseconds(250));
  EXPECT_TRUE(arrived_at("tb/list.html?page=2"));
  // Page 2 stays open from here on. The same button is first disabled and then removed, which
  // leads to tb_disabled and then not_found without another load.
  js("document.querySelector('button.next-next').setAttribute('disabled', '')");
  EXPECT_EQ(op_click_next_page_jd_tb(ctx_, kNoWait),
            (Json{{"clicks", 0}, {"stopped_reason", "tb_disabled"}}));
  js("document.querySelector('button.next-next').remove()");
  EXPECT_EQ(op_click_next_page_jd_tb(ctx_, kNoWait),
            (Json{{"clicks", 0}, {"stopped_reason", "not_found"}}));
  // Still page 2, so neither of the two refused calls navigated.
  EXPECT_EQ(driver_->current_url(), at("/sites/tb/list.html?page=2"));

  // Each of the five calls leaves one line. The three that made no click are the warnings counted
  // below.
  EXPECT_EQ(logs.texts(),
            (std::vector<std::string>{"[op_click_next_page_jd_tb] Clicked next page (jd)",
                                      "[op_click_next_page_jd_tb] Failed: jd_disabled",
                                      "[op_click_next_page_jd_tb] Clicked next page (tb)",
                                      "[op_click_next_page_jd_tb] Failed: tb_disabled",
                                      "[op_click_next_page_jd_tb] Failed: not_found"}));
  EXPECT_EQ(logs.texts("warning").size(), 3u);

  // A failing script call reaches the caller without a line; a negative wait is no pause.
  logs.clear();
  driver_->answer = [](const std::string&) -> std::optional<Json> {
    throw RuntimeError("eval failed");
  };
  // Unlike op_click_next_page_amazon, which turns the same failure into a js_error answer, this
  // operator lets the exception through.
  EXPECT_THROW(op_click_next_page_jd_tb(ctx_, kNoWait), RuntimeError);
  EXPECT_TRUE(logs.texts().empty());
  // An answer given as a map is read as the JSON text of one.
  driver_->answer = [](const std::string&) -> std::optional<Json> {
    return Json{{"success", true}, {"platform", "jd"}};
  };
  // The click still counts with a wait of -5, whereas op_click_next_page_jysk throws ValueError
  // for a negative wait after a click.
  EXPECT_EQ(op_click_next_page_jd_tb(ctx_, {{"wait_after_click", -5}})["clicks"], 1);
}

// Takes the link through its states: usable, marked as not disabled, disabled by attribute,
// disabled by class, removed, and finally a script call that fails. Here the value of
// aria-disabled matters, not just its presence.
TEST_F(NextPage, Amazon) {
  LogCapture logs;
  const std::string next = "document.querySelector('a.s-pagination-next')";
  const Json params = {{"wait_after_click", 0}};
  open("amazon/list.html");
  EXPECT_EQ(op_click_next_page_amazon(ctx_, params),
            (Json{{"clicks", 1}, {"stopped_reason", "success"}}));
  EXPECT_TRUE(arrived_at("amazon/list.html?page=2"));
  // The click has moved on to page 2, so the first page is loaded again before its link is
  // changed.
  open("amazon/list.html");
  js(next + ".setAttribute('aria-disabled', 'false')");
  EXPECT_EQ(op_click_next_page_amazon(ctx_, params)["clicks"], 1);
  EXPECT_TRUE(arrived_at("amazon/list.html?page=2"));

  open("amazon/list.html");
  // One counter covers the next three calls, because none of them should load a new document and
  // so wipe it.
  watch_clicks();
  js(next + ".setAttribute('aria-disabled', 'true')");
  EXPECT_EQ(op_click_next_page_amazon(ctx_, params),
            (Json{{"clicks", 0}, {"stopped_reason", "disabled"}}));
  // The attribute goes first, so that the class alone can be the cause of the disabled answer.
  js(next + ".removeAttribute('aria-disabled'); " + next +
     ".classList.add('s-pagination-disabled')");
  EXPECT_EQ(op_click_next_page_amazon(ctx_, params)["stopped_reason"], "disabled");
  js(next + ".remove()");
  EXPECT_EQ(op_click_next_page_amazon(ctx_, params),
            (Json{{"clicks", 0}, {"stopped_reason", "not_found"}}));
  EXPECT_EQ(clicks(), 0);

  driver_->answer = [](const std::string&) -> std::optional<Json> {
    throw RuntimeError("eval failed");
  };
  // The exception ends up as a reason in the answer, so a caller sees js_error and no throw.
  EXPECT_EQ(op_click_next_page_amazon(ctx_, params),
            (Json{{"clicks", 0}, {"stopped_reason", "js_error"}}));
  // Six calls give seven lines: the failing one logs the exception text first and then the usual
  // line with its reason.
  EXPECT_EQ(logs.texts(),
            (std::vector<std::string>{"[op_click_next_page_amazon] Clicked next page",
                                      "[op_click_next_page_amazon] Clicked next page",
                                      "[op_click_next_page_amazon] No next page: disabled",
                                      "[op_click_next_page_amazon] No next page: disabled",
                                      "[op_click_next_page_amazon] No next page: not_found",
                                      "[op_click_next_page_amazon] JS exec failed: eval failed",
                                      "[op_click_next_page_amazon] No next page: js_error"}));
}

// These three operators answer with the click count alone. A disabled control, a missing one and a
// failing script all give 0 with no stopped_reason to tell them apart.
TEST_F(NextPage, ShowMoreFamily) {
  LogCapture logs;
  // JYSK: any aria-disabled attribute counts as disabled.
  open("jysk/list.html");
  EXPECT_EQ(op_click_next_page_jysk(ctx_, kNoWait), (Json{{"clicks", 1}}));
  EXPECT_TRUE(arrived_at("jysk/list.html?page=2"));
  open("jysk/list.html");
  watch_clicks();
  js("document.querySelector('a.page-link').setAttribute('aria-disabled', 'false')");
  EXPECT_EQ(op_click_next_page_jysk(ctx_, kNoWait), (Json{{"clicks", 0}}));
  EXPECT_EQ(clicks(), 0);

  // XXXLutz and Vig Furniture: the control loads the next page, which shows one card more.
  open("xxxlutz/list.html");
  EXPECT_EQ(op_click_next_page_xxxlutz(ctx_, kNoWait), (Json{{"clicks", 1}}));
  ASSERT_TRUE(arrived_at("xxxlutz/list.html?page=2"));
  const Json tiles = extract_xxxlutz_list_items(ctx_);
  // The assertion ends the test here if a tile is missing, before tiles[2] is read.
  ASSERT_EQ(tiles.size(), 3u);
  EXPECT_EQ(tiles[2]["product_id"], "P-ADD-1");
  // The reported index counts from 1, so the tile at array position 2 carries 3.
  EXPECT_EQ(tiles[2]["index"], 3);
  open("vig/list.html");
  EXPECT_EQ(op_click_next_page_vig(ctx_, Json::object({{"wait_after_click", "0"}})),
            (Json{{"clicks", 1}}));
  ASSERT_TRUE(arrived_at("vig/list.html?p=2"));
  EXPECT_EQ(extract_vig_list_items(ctx_).back()["link"], at("/sites/vig/p/added-1.html"));
  // Without the control, or with a failing script call: no click, no pause.
  open("empty.html");
  {
    // The log lives only in this block. The calls below give no wait, so a pause made by default
    // would show up in it.
    const catalog::PauseLog pauses;
    for (auto* op :
         {&op_click_next_page_jysk, &op_click_next_page_xxxlutz, &op_click_next_page_vig}) {
      EXPECT_EQ(op(ctx_, Json::object()), (Json{{"clicks", 0}}));
    }
    EXPECT_EQ(pauses.lengths(), Pauses{});
  }
  driver_->answer = [](const std::string&) -> std::optional<Json> {
    throw RuntimeError("eval failed");
  };
  EXPECT_EQ(op_click_next_page_vig(ctx_, Json::object()), (Json{{"clicks", 0}}));
  // The operators write no log lines of their own here. The lines allowed are those of the two
  // extract calls above, so a line from a click operator would fail this check.
  for (const auto& line : logs.texts()) EXPECT_TRUE(line.starts_with("[extract_")) << line;

  // After a click the wait is always made: a negative one fails.
  driver_->answer = [](const std::string&) -> std::optional<Json> { return Json{{"success", 1}}; };
  // The number 1 passes as success, so the call gets as far as the wait, and only there is -1
  // refused.
  EXPECT_THROW(op_click_next_page_jysk(ctx_, {{"wait_after_click", -1}}), ValueError);
}

TEST_F(NextPage, EmptyAndUnreadableAnswers) {
  open("empty.html");
  // Null, false, 0, an empty map and an empty text are all read as "no control found", not as
  // errors.
  for (const Json& empty : {Json(nullptr), Json(false), Json(0), Json::object(), Json("")}) {
    SCOPED_TRACE(empty.dump());
    // The hook refers to the loop's value instead of copying it, so it must be replaced before
    // that value is gone. The next round and the line after the loop do this.
    driver_->answer = [&](const std::string&) -> std::optional<Json> { return empty; };
    EXPECT_EQ(op_click_next_page_jd_tb(ctx_, kNoWait),
              (Json{{"clicks", 0}, {"stopped_reason", "not_found"}}));
    EXPECT_EQ(op_click_next_page_amazon(ctx_, kNoWait),
              (Json{{"clicks", 0}, {"stopped_reason", "not_found"}}));
    EXPECT_EQ(op_click_next_page_jysk(ctx_, kNoWait), (Json{{"clicks", 0}}));
    EXPECT_EQ(op_click_next_page_xxxlutz(ctx_, kNoWait), (Json{{"clicks", 0}}));
    EXPECT_EQ(op_click_next_page_vig(ctx_, kNoWait), (Json{{"clicks", 0}}));
  }
  // A list with something in it is neither empty nor a map, so reading fields from it fails
  // instead of counting as not found.
  driver_->answer = [](const std::string&) -> std::optional<Json> { return Json::array({true}); };
  EXPECT_THROW(op_click_next_page_amazon(ctx_, kNoWait), AttributeError);
  EXPECT_THROW(op_click_next_page_xxxlutz(ctx_, kNoWait), AttributeError);
}

// Lets a test choose the address an operator starts from while the loaded document stays as it is,
// and look up the pushState script the operator sent.
class LoadMore : public gleanstack::testing::CatalogBrowserTest {
 protected:
  // Puts the page at `path_and_query` without loading anything.
  void set_address(const std::string& path_and_query) {
    // json_text turns the path into a quoted script literal, so a quote inside the path cannot end
    // the string early.
    js("history.replaceState({}, '', " + json_text(Json(path_and_query)) + ")");
  }
  std::string address() { return js("location.href").get<std::string>(); }
  // Returns the first matching script on record, or an empty text if there is none. Clear
  // driver_->scripts before the call under test, or an earlier push is found instead.
  std::string pushed() const {
    for (const auto& script : driver_->scripts) {
      if (script.find("pushState") != std::string::npos) return script;
    }
    return "";
  }
};

// This operator clicks a link although its siblings push an address, and it answers with a plain
// bool.
TEST_F(LoadMore, XxxlutzClicksTheFirstLinkWithAPageNumber) {
  // The links load their page, as the site's do.
  open("xxxlutz/links.html");
  const auto started = Clock::now();
  EXPECT_TRUE(op_load_more_via_url_param_xxxlutz(ctx_, {{"wait_after_click", 200}}));
  EXPECT_GE(Clock::now() - started, milliseconds(200));
  EXPECT_TRUE(arrived_at("xxxlutz/links.html?page=2"));

  // A link that throws when brought into view: no success.
  js("document.querySelector('a[href=\"?page=2\"]').scrollIntoView = function () {"
     "  throw new Error('no view'); }");
  // The override sits on an element of the current document, so loading a page before this call
  // would undo it.
  EXPECT_FALSE(op_load_more_via_url_param_xxxlutz(ctx_, kNoWait));

  open("xxxlutz/list.html");
  EXPECT_TRUE(op_load_more_via_url_param_xxxlutz(ctx_, kNoWait));
  ASSERT_TRUE(arrived_at("xxxlutz/list.html?page=2"));
  EXPECT_EQ(extract_xxxlutz_list_items(ctx_).size(), 3u);

  open("empty.html");
  {
    const catalog::PauseLog pauses;
    EXPECT_FALSE(op_load_more_via_url_param_xxxlutz(ctx_, Json::object()));
    EXPECT_EQ(pauses.lengths(), Pauses{});
  }
  driver_->answer = [](const std::string&) -> std::optional<Json> {
    throw RuntimeError("eval failed");
  };
  // A failing script call is swallowed and reported as false, the same answer as for a page
  // without links.
  EXPECT_FALSE(op_load_more_via_url_param_xxxlutz(ctx_, kNoWait));
}

TEST_F(LoadMore, VentureDesignPushesTheNextPageAddress) {
  open("venture/list.html");
  struct Case {
    const char* from;
    const char* to;
  };
  // The first page value counts and goes up by one in its place: page=3&tag=a&page=7&empty=
  // becomes page=4&tag=a, losing the second page and the blank field. A missing or unreadable
  // number gives 2, added at the end if there was none. The rest of the query is encoded anew, so
  // a%20b turns into a+b and x:y into x%3Ay, while the fragment stays behind the query.
  const Case cases[] = {
      {"/sites/venture/list.html", "/sites/venture/list.html?page=2"},
      {"/sites/venture/list.html?sort=price&page=3#top",
       "/sites/venture/list.html?sort=price&page=4#top"},
      {"/sites/venture/list.html?page=abc", "/sites/venture/list.html?page=2"},
      {"/sites/venture/list.html?page=3&tag=a&page=7&empty=",
       "/sites/venture/list.html?page=4&tag=a"},
      {"/sites/venture/list.html?q=a%20b&next=x:y",
       "/sites/venture/list.html?q=a+b&next=x%3Ay&page=2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    set_address(c.from);
    driver_->scripts.clear();
    // The wait of this operator is named wait_after, so kNoWait would not shorten it.
    EXPECT_TRUE(op_load_more_via_url_param_venture(ctx_, {{"wait_after", 0}}));
    EXPECT_EQ(address(), at(c.to));
  }
  // Nothing was loaded: the first page's cards are still there.
  EXPECT_EQ(extract_venture_list_items(ctx_).size(), 2u);

  // A quote in the path or fragment is escaped in the script and pushed as it is.
  set_address("/sites/venture/it's.html#a'b");
  driver_->scripts.clear();
  EXPECT_TRUE(op_load_more_via_url_param_venture(ctx_, Json::object({{"wait_after", "0"}})));
  // The new query goes between path and fragment, so page=2 has to stand before the # and not at
  // the end of the address.
  EXPECT_NE(pushed().find("it\\'s.html?page=2#a\\'b"), std::string::npos) << pushed();
  EXPECT_EQ(address(), at("/sites/venture/it's.html?page=2#a'b"));
}

TEST_F(LoadMore, VigFurniturePushesAndScrollsToTheBottom) {
  open("vig/list.html");
  set_address("/sites/vig/list.html?p=3");
  const auto started = Clock::now();
  EXPECT_TRUE(op_load_more_via_url_param_vig(ctx_, {{"wait_after_click", 150}}));
  EXPECT_GE(Clock::now() - started, milliseconds(150));
  EXPECT_EQ(address(), at("/sites/vig/list.html?p=4"));
  // The push alone leaves the scroll position as it was, so this shows that the page was really
  // scrolled down.
  EXPECT_GT(js("window.scrollY").get<double>(), 1000);

  set_address("/sites/vig/list.html");
  EXPECT_TRUE(op_load_more_via_url_param_vig(ctx_, kNoWait));
  // An address without p counts as page one, so the next is 2.
  EXPECT_EQ(address(), at("/sites/vig/list.html?p=2"));

  // A failing scroll makes the answer false, though the address was pushed.
  driver_->answer = [](const std::string& script) -> std::optional<Json> {
    // Only the scroll script fails. The nullopt below lets the others run in the page, so the push
    // before it takes effect.
    if (script.find("scrollTo") != std::string::npos) throw RuntimeError("no scroll");
    return std::nullopt;
  };
  EXPECT_FALSE(op_load_more_via_url_param_vig(ctx_, kNoWait));
  EXPECT_EQ(address(), at("/sites/vig/list.html?p=3"));
  // So does a negative wait, after the push and the scroll.
  driver_->answer = nullptr;
  // The bad wait is turned into false here and does not throw, but the address has already moved
  // from p=3 to p=4.
  EXPECT_FALSE(op_load_more_via_url_param_vig(ctx_, {{"wait_after_click", -1}}));
  EXPECT_EQ(address(), at("/sites/vig/list.html?p=4"));
}

TEST_F(LoadMore, SnapshotAddressesThatGiveNothingOrFallBack) {
  open("vig/list.html");
  // Without an address nothing runs and nothing is waited for.
  for (const Json& url : {Json(nullptr), Json(""), Json(5)}) {
    SCOPED_TRACE(url.dump());
    // The operators take the address from the snapshot, not from the page, so changing it here is
    // enough. The number 5 is no text and counts as no address.
    driver_->edit = [&](Json& capture) { capture["url"] = url; };
    driver_->scripts.clear();
    const catalog::PauseLog pauses;
    EXPECT_FALSE(op_load_more_via_url_param_vig(ctx_, Json::object()));
    EXPECT_FALSE(op_load_more_via_url_param_venture(ctx_, Json::object()));
    EXPECT_EQ(pauses.lengths(), Pauses{});
    EXPECT_EQ(pushed(), "");
  }
  driver_->edit = [](Json& capture) { capture.erase("url"); };
  EXPECT_FALSE(op_load_more_via_url_param_venture(ctx_, kNoWait));

  // An address that cannot be split takes the fallback; the page refuses it.
  driver_->edit = [](Json& capture) { capture["url"] = "http://[bad/x?p=3"; };
  driver_->scripts.clear();
  EXPECT_FALSE(op_load_more_via_url_param_vig(ctx_, kNoWait));
  // The number is raised in the plain text of the address, p=3 to p=4. The recorded script is
  // checked because the refused push never shows in the page's address.
  EXPECT_NE(pushed().find("'http://[bad/x?p=4'"), std::string::npos) << pushed();
  driver_->edit = [](Json& capture) { capture["url"] = "http://[bad/x"; };
  driver_->scripts.clear();
  EXPECT_FALSE(op_load_more_via_url_param_venture(ctx_, {{"wait_after", 0}}));
  // With no number to raise, ?page=2 is appended to the text as it stands.
  EXPECT_NE(pushed().find("'http://[bad/x?page=2'"), std::string::npos) << pushed();

  // A failing snapshot reaches the caller.
  driver_->edit = [](Json&) { throw RuntimeError("capture failed"); };
  // A refused push only makes the answer false, but without a snapshot there is nothing to answer
  // from, so the exception passes through.
  EXPECT_THROW(op_load_more_via_url_param_venture(ctx_, kNoWait), RuntimeError);
}

// Counts the passes of the scroll loop by the viewport step scripts on record, so driver_->scripts
// has to be cleared between two scrolls in one test.
class Scrolling : public gleanstack::testing::CatalogBrowserTest {
 protected:
  long passes() const { return driver_->count("scroll_viewport_step"); }
  // The snapshot reports the given heights, one per pass (the last one repeated).
  void report_heights(std::vector<std::int64_t> heights) {
    // The hook owns its copy of the heights and its position, moving on by one with each snapshot.
    // The list must not be empty, since size() - 1 would wrap around.
    driver_->edit = [heights, i = std::size_t{0}](Json& capture) mutable {
      // The driver's own scroll_height stays in the snapshot, so the scripted rows also rely on
      // scrollHeight being preferred.
      capture["scrollHeight"] = heights[std::min(i++, heights.size() - 1)];
    };
  }
};

TEST_F(Scrolling, FeedGrowsUntilItStops) {
  // The DevTools driver tells the height as "scroll_height".
  open("venture/feed.html");
  do_smart_scroll(ctx_, 60, 100, 3);
  EXPECT_EQ(js("document.querySelectorAll('#feed article').length"), 24);
  // Fewer passes than the limit of 60 means that the flat passes ended the loop.
  EXPECT_LT(passes(), 60);
  EXPECT_EQ(driver_->count("scroll_nudge"), passes());
  EXPECT_EQ(extract_venture_list_items(ctx_).size(), 24u);
}

TEST_F(Scrolling, StopsAfterFlatPasses) {
  open("venture/feed.html");
  struct Case {
    std::vector<std::int64_t> heights;  // empty: neither the snapshot nor the page tells one
    // Upper limit of passes; 0 or less still makes one.
    std::int64_t repeat;
    // Flat passes in a row that end the loop; 0 or less acts as 1.
    std::int64_t stop_no_growth;
    long passes;
  };
  // The first pass only sets the height to compare with, so a constant page with a stop of 2 takes
  // 1 + 2 = 3 passes. In the second row pass 3 is flat, pass 4 grows and resets the count, and
  // passes 5 and 6 end it. An unknown height behaves like one that never changes.
  const Case cases[] = {
      {{1000, 1000, 1000}, 10, 2, 3},
      {{1000, 2000, 2000, 3000, 3000, 3000}, 10, 2, 6},
      {{2500, 2000, 2000, 2000}, 10, 2, 4},  // a shrinking page counts as a change
      {{1000, 2000, 3000, 4000}, 3, 1, 3},
      {{}, 10, 2, 3},
      {{}, 10, 0, 2},
      {{}, 10, -3, 2},
      {{}, 2, 5, 2},
      {{}, 0, 5, 1},
      {{}, -4, 5, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.heights) + " repeat=" + std::to_string(c.repeat) +
                 " stop=" + std::to_string(c.stop_no_growth));
    if (c.heights.empty()) {
      // Both sources of the height have to be silenced: the snapshot field here and the script
      // that asks the page below.
      driver_->edit = [](Json& capture) { capture.erase("scroll_height"); };
      driver_->answer = [](const std::string& script) -> std::optional<Json> {
        if (script == browser::kPageHeightScript) return Json(nullptr);
        return std::nullopt;
      };
    } else {
      report_heights(c.heights);
    }
    driver_->scripts.clear();
    do_smart_scroll(ctx_, c.repeat, 0, c.stop_no_growth);
    EXPECT_EQ(passes(), c.passes);
  }
}

TEST_F(Scrolling, FailingStepsAndWaits) {
  open("venture/feed.html");
  // A viewport step that throws in the page does not stop the loop.
  const std::string step = utils::load_js("scroll_viewport_step");
  driver_->answer = [&](const std::string& script) -> std::optional<Json> {
    if (script == step) throw RuntimeError("step failed");
    return std::nullopt;
  };
  do_smart_scroll(ctx_, 10, 0, 2);
  // One pass to set the height and two flat ones, the same count as with working steps on a page
  // that does not grow.
  EXPECT_EQ(passes(), 3);
  EXPECT_EQ(driver_->count("scroll_nudge"), 3);

  // A negative wait fails after the first step.
  driver_->answer = nullptr;
  driver_->scripts.clear();
  EXPECT_THROW(do_smart_scroll(ctx_, 10, -1, 2), ValueError);
  EXPECT_EQ(passes(), 1);
  // One step and no nudge show the order within a pass: step, wait, then nudge.
  EXPECT_EQ(driver_->count("scroll_nudge"), 0);

  // Each pass pauses for the wait.
  report_heights({1000});
  driver_->scripts.clear();
  const auto started = Clock::now();
  do_smart_scroll(ctx_, 10, 100, 1);
  EXPECT_EQ(passes(), 2);
  // A constant height with a stop of 1 takes two passes, and each waits 100 ms, hence at least 200
  // ms.
  EXPECT_GE(Clock::now() - started, milliseconds(200));

  // A snapshot that is no map ends the scroll.
  driver_->edit = [](Json& capture) { capture = Json::array({1}); };
  EXPECT_THROW(do_smart_scroll(ctx_, 3, 0, 2), AttributeError);
}

TEST_F(Scrolling, VentureScrollLoad) {
  open("venture/feed.html");
  report_heights({1000});
  struct Case {
    Json params;
    long passes;
  };
  // Shows how the parameters are converted: " 5 " is trimmed to 5, 2.9 is cut to 2, and true
  // counts as 1, which gives one pass plus one flat one. The stop of 10 is out of reach in the
  // first two rows, so there the repeat limit decides.
  const Case cases[] = {
      {{{"repeat", " 5 "}, {"wait_ms", 0}, {"stop_no_growth", 10}}, 5},
      {{{"repeat", 2.9}, {"wait_ms", "0"}, {"stop_no_growth", 10}}, 2},
      {{{"repeat", 10}, {"wait_ms", 0}, {"stop_no_growth", true}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.dump());
    driver_->scripts.clear();
    EXPECT_EQ(op_scroll_load_venture(ctx_, c.params), (Json{{"scrolled", true}}));
    EXPECT_EQ(passes(), c.passes);
  }
  driver_->scripts.clear();
  EXPECT_THROW(op_scroll_load_venture(ctx_, {{"repeat", nullptr}}), TypeError);
  // The null is refused while the parameters are read, before the page is touched.
  EXPECT_EQ(passes(), 0);
}

}  // namespace
}  // namespace gleanstack::crawler
