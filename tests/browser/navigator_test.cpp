/*
 * Runs BrowserNavigator's paging helpers against a recording driver, so no browser is needed and
 * the driver calls can be compared as text. A Fixture routes the driver's on_call hook to two
 * replaceable functions, one for clicks and one for scripts, and tests make a chosen call fail by
 * throwing from them. Counts and recorded calls are checked side by side, because a count alone
 * would not show whether a pause ran. Interrupts travel through the same hooks.
 */
#include "gleanstack/browser/navigator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "gleanstack/core/errors.h"
#include "gleanstack/core/interrupt.h"
#include "tests/support/recording_driver.h"

namespace gleanstack::browser {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string kPause300 = "new Promise(r=>setTimeout(r,300)).then(()=>true)";
const std::string kEvalPause300 = "eval_js(" + kPause300 + ")";

using testing::RecordingDriver;

// A recording driver whose click and eval_js run the given hooks with their call's number
// (counted from 1).
struct Fixture {
  std::shared_ptr<RecordingDriver> driver = std::make_shared<RecordingDriver>();
  BrowserNavigator navigator{driver};
  std::function<void(int)> on_click = [](int) {};
  std::function<void(int)> on_eval = [](int) {};
  // The hook captures this, so a Fixture must stay where it was built. It looks up on_click and
  // on_eval at each call, which lets a test replace them after construction.
  Fixture() {
    driver->on_call = [this](const std::string& op, int n) {
      if (op == "click") on_click(n);
      if (op == "eval_js") on_eval(n);
    };
  }
};

// Throws from call number first onwards: fail_from(4, n) lets calls 1 to 3 return and fails the
// fourth.
void fail_from(int first, int n) {
  if (n >= first) throw RuntimeError("no such element");
}

TEST(BrowserNavigator, KeepsTheDriverItWasGiven) {
  Fixture f;
  EXPECT_EQ(f.navigator.browser, f.driver);
  EXPECT_THAT(f.driver->calls, IsEmpty());
  EXPECT_EQ(BrowserNavigator::pause_script(1500),
            "new Promise(r=>setTimeout(r,1500)).then(()=>true)");
}

TEST(BrowserNavigator, ClickNextReportsWhetherTheClickReturned) {
  Fixture f;
  EXPECT_TRUE(f.navigator.click_next("a.next"));
  // The second argument leaves no trace in the recorded click, which reads the same as the one
  // before.
  EXPECT_TRUE(f.navigator.click_next("a.next", "load"));
  f.on_click = [](int) { throw ValueError("click 需要 selector 或 xpath"); };
  // The driver's error becomes the return value, and the click is recorded even though it threw.
  EXPECT_FALSE(f.navigator.click_next(""));
  EXPECT_THAT(f.driver->calls,
              ElementsAre("click(a.next, None)", "click(a.next, None)", "click(, None)"));

  // No driver at all is a failed click too.
  BrowserNavigator empty(nullptr);
  EXPECT_FALSE(empty.click_next("a"));
  EXPECT_EQ(empty.load_more_until_exhausted("a"), 0);
}

TEST(BrowserNavigator, LoadMoreStopsAtTheFirstFailure) {
  struct Case {
    const char* what;
    std::optional<std::int64_t> limit;
    std::function<void(int)> on_click;
    std::function<void(int)> on_eval;
    std::int64_t count;
    std::vector<std::string> calls;
  };
  const auto ok = [](int) {};
  const std::string c = "click(#more, None)";
  const std::string e = kEvalPause300;
  // A click counts once it has returned, before its pause. When the second pause throws, two
  // clicks have returned and the result is 2; when the fourth click throws, the result is 3.
  const Case cases[] = {
      {"limit 0", 0, ok, ok, 0, {}},
      {"negative limit", -3, ok, ok, 0, {}},
      {"three clicks then a failure",
       std::nullopt,
       [](int n) { fail_from(4, n); },
       ok,
       3,
       {c, e, c, e, c, e, c}},
      {"limit 2 still pauses after the second click", 2, ok, ok, 2, {c, e, c, e}},
      {"a failing pause counts its click",
       std::nullopt,
       ok,
       [](int n) { fail_from(2, n); },
       2,
       {c, e, c, e}},
      {"first click fails", 5, [](int n) { fail_from(1, n); }, ok, 0, {c}},
  };
  for (const auto& tc : cases) {
    Fixture f;
    f.on_click = tc.on_click;
    f.on_eval = tc.on_eval;
    EXPECT_EQ(f.navigator.load_more_until_exhausted("#more", tc.limit), tc.count) << tc.what;
    EXPECT_EQ(f.driver->calls, tc.calls) << tc.what;
  }
}

TEST(BrowserNavigator, LoadMoreWithoutLimitStopsAtTheCap) {
  Fixture f;
  EXPECT_EQ(f.navigator.unlimited_click_cap, BrowserNavigator::kUnlimitedClickCap);
  f.navigator.unlimited_click_cap = 4;
  EXPECT_EQ(f.navigator.load_more_until_exhausted("#more"), 4);
  // Each pass makes two driver calls, a click and a pause: 4 passes leave 8 entries, and the 6
  // passes below leave 12.
  EXPECT_EQ(f.driver->calls.size(), 8u);
  // A limit given by the caller is not capped.
  f.driver->calls.clear();
  EXPECT_EQ(f.navigator.load_more_until_exhausted("#more", 6), 6);
  EXPECT_EQ(f.driver->calls.size(), 12u);
}

TEST(BrowserNavigator, InfiniteScrollScrollsAndPausesEachStep) {
  Fixture f;
  EXPECT_EQ(f.navigator.infinite_scroll(), 20);
  ASSERT_EQ(f.driver->calls.size(), 40u);
  for (std::size_t i = 0; i < 40; i += 2) {
    EXPECT_EQ(f.driver->calls[i], "scroll(\"end\")");
    EXPECT_EQ(f.driver->calls[i + 1], kEvalPause300);
  }

  f.driver->calls.clear();
  EXPECT_EQ(f.navigator.infinite_scroll(0), 0);
  // A negative step count comes back unchanged although no step runs.
  EXPECT_EQ(f.navigator.infinite_scroll(-2), -2);
  EXPECT_THAT(f.driver->calls, IsEmpty());

  EXPECT_EQ(f.navigator.infinite_scroll(1, 1500), 1);
  EXPECT_THAT(
      f.driver->calls,
      ElementsAre("scroll(\"end\")", "eval_js(new Promise(r=>setTimeout(r,1500)).then(()=>true))"));
}

TEST(BrowserNavigator, InfiniteScrollLetsErrorsThrough) {
  Fixture f;
  f.on_eval = [](int n) { fail_from(2, n); };
  EXPECT_THROW(f.navigator.infinite_scroll(5, 10), RuntimeError);
  // Passes 1 and 2 each record a scroll and a pause. The second pause throws, which gives 2 * 2 =
  // 4 entries.
  EXPECT_EQ(f.driver->calls.size(), 4u) << "the remaining passes are not run";
}

TEST(BrowserNavigator, InterruptsPassThrough) {
  Fixture f;
  // An interrupt must not be taken for a failed click, which would turn it into false or a count.
  f.on_click = [](int) { throw Interrupted(); };
  EXPECT_THROW(f.navigator.click_next("a"), Interrupted);
  EXPECT_THROW(f.navigator.load_more_until_exhausted("a"), Interrupted);
  f.on_eval = [](int) { throw Interrupted(); };
  f.on_click = [](int) {};
  EXPECT_THROW(f.navigator.load_more_until_exhausted("a", 3), Interrupted);
  EXPECT_THROW(f.navigator.infinite_scroll(3), Interrupted);

  // A pending interrupt ends a loop between passes.
  f.on_eval = [](int) { request_interrupt(); };
  f.driver->calls.clear();
  // The first click and pause complete. The flag raised during that pause is noticed before a
  // second click, and it is clear again once the exception has arrived.
  EXPECT_THROW(f.navigator.load_more_until_exhausted("a"), Interrupted);
  EXPECT_EQ(f.driver->calls.size(), 2u);
  EXPECT_FALSE(interrupt_pending());
}

}  // namespace
}  // namespace gleanstack::browser
