#include "gleanstack/browser/navigator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "gleanstack/core/errors.h"
#include "gleanstack/core/interrupt.h"

namespace gleanstack::browser {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string kPause300 = "new Promise(r=>setTimeout(r,300)).then(()=>true)";

// A driver that records the calls the navigator makes; click and eval_js can be told to fail
// on their n-th call (counted from 1).
class RecordingDriver : public BrowserAdapter {
 public:
  std::vector<std::string> calls;
  std::function<void(int)> on_click = [](int) {};
  std::function<void(int)> on_eval = [](int) {};

  std::string driver_name() const override { return "RecordingDriver"; }
  void start(const std::optional<LoginProfile>&) override { calls.push_back("start"); }
  void close() override { calls.push_back("close"); }
  std::optional<bool> is_running() const override { return true; }
  void goto_url(const std::string& url, const WaitFor&) override { calls.push_back("goto " + url); }
  std::string current_url() override { return ""; }
  TreeCapture get_tree_capture(const CaptureOptions&) override { return Json::object(); }
  void click(const std::optional<std::string>& selector,
             const std::optional<std::string>& xpath) override {
    calls.push_back("click " + selector.value_or("<none>") + (xpath ? " xpath" : ""));
    on_click(++clicks_);
  }
  void input(const std::string&, const std::string&, bool) override { calls.push_back("input"); }
  void scroll(const Json& to) override { calls.push_back("scroll " + to.dump()); }
  void select_frame(const Json&) override { calls.push_back("select_frame"); }
  void set_cookies(const Json&) override { calls.push_back("set_cookies"); }
  Json export_cookies() override { return Json::array(); }
  Json get_cookies_sync() override { return Json::array(); }
  Json eval_js(const std::string& script) override {
    calls.push_back("eval " + script);
    on_eval(++evals_);
    return true;
  }
  bool wait_for_selector(const std::string&, std::int64_t) override { return true; }

 private:
  int clicks_ = 0;
  int evals_ = 0;
};

struct Fixture {
  std::shared_ptr<RecordingDriver> driver = std::make_shared<RecordingDriver>();
  BrowserNavigator navigator{driver};
};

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
  EXPECT_TRUE(f.navigator.click_next("a.next", "load"));
  f.driver->on_click = [](int) { throw ValueError("click 需要 selector 或 xpath"); };
  EXPECT_FALSE(f.navigator.click_next(""));
  EXPECT_THAT(f.driver->calls, ElementsAre("click a.next", "click a.next", "click "));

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
  const std::string c = "click #more";
  const std::string e = "eval " + kPause300;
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
    f.driver->on_click = tc.on_click;
    f.driver->on_eval = tc.on_eval;
    EXPECT_EQ(f.navigator.load_more_until_exhausted("#more", tc.limit), tc.count) << tc.what;
    EXPECT_EQ(f.driver->calls, tc.calls) << tc.what;
  }
}

TEST(BrowserNavigator, LoadMoreWithoutLimitStopsAtTheCap) {
  Fixture f;
  EXPECT_EQ(f.navigator.unlimited_click_cap, BrowserNavigator::kUnlimitedClickCap);
  f.navigator.unlimited_click_cap = 4;
  EXPECT_EQ(f.navigator.load_more_until_exhausted("#more"), 4);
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
    EXPECT_EQ(f.driver->calls[i], "scroll \"end\"");
    EXPECT_EQ(f.driver->calls[i + 1], "eval " + kPause300);
  }

  f.driver->calls.clear();
  EXPECT_EQ(f.navigator.infinite_scroll(0), 0);
  EXPECT_EQ(f.navigator.infinite_scroll(-2), -2);
  EXPECT_THAT(f.driver->calls, IsEmpty());

  EXPECT_EQ(f.navigator.infinite_scroll(1, 1500), 1);
  EXPECT_THAT(
      f.driver->calls,
      ElementsAre("scroll \"end\"", "eval new Promise(r=>setTimeout(r,1500)).then(()=>true)"));
}

TEST(BrowserNavigator, InfiniteScrollLetsErrorsThrough) {
  Fixture f;
  f.driver->on_eval = [](int n) { fail_from(2, n); };
  EXPECT_THROW(f.navigator.infinite_scroll(5, 10), RuntimeError);
  EXPECT_EQ(f.driver->calls.size(), 4u) << "the remaining passes are not run";
}

TEST(BrowserNavigator, InterruptsPassThrough) {
  Fixture f;
  f.driver->on_click = [](int) { throw Interrupted(); };
  EXPECT_THROW(f.navigator.click_next("a"), Interrupted);
  EXPECT_THROW(f.navigator.load_more_until_exhausted("a"), Interrupted);
  f.driver->on_eval = [](int) { throw Interrupted(); };
  f.driver->on_click = [](int) {};
  EXPECT_THROW(f.navigator.load_more_until_exhausted("a", 3), Interrupted);
  EXPECT_THROW(f.navigator.infinite_scroll(3), Interrupted);

  // A pending interrupt ends a loop between passes.
  f.driver->on_eval = [](int) { request_interrupt(); };
  f.driver->calls.clear();
  EXPECT_THROW(f.navigator.load_more_until_exhausted("a"), Interrupted);
  EXPECT_EQ(f.driver->calls.size(), 2u);
  EXPECT_FALSE(interrupt_pending());
}

}  // namespace
}  // namespace gleanstack::browser
