// A browser driver for tests that records every call and fails where told to.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gleanstack/browser/base.h"
#include "gleanstack/core/errors.h"
#include "gleanstack/core/json.h"

namespace gleanstack::testing {

// How the driver answers is_running().
enum class RunningAnswer { kTells, kDoesNotTell, kThrows, kAlwaysTrue };

// What a recording driver was asked, and how it is told to answer.
struct Recorder {
  using Clock = std::chrono::steady_clock;

  // Calls as texts such as "start(None)", "goto(about:blank, load)", "set_cookies([...])",
  // "eval_js(...)", "get_tree_capture(html=1, dom=1, screenshot=0)".
  std::vector<std::string> calls;
  std::vector<Clock::time_point> times;  // when each call was made
  RunningAnswer running_answer = RunningAnswer::kTells;
  // Operation name -> how many more calls fail (-1: all).
  std::map<std::string, int> failing;
  // Operation name -> the one call (counted from 1) that fails.
  std::map<std::string, int> fail_nth;
  // Answers of eval_js by script; the default answers null.
  std::function<Json(const std::string&)> on_eval;
  Json cookies = Json::array();
  std::string url;
  bool running = false;

  // The recorded calls without the ones named (e.g. "current_url()").
  std::vector<std::string> calls_without(const std::string& call) const {
    std::vector<std::string> out;
    for (const auto& c : calls) {
      if (c != call) out.push_back(c);
    }
    return out;
  }

 protected:
  void record(std::string call) {
    calls.push_back(std::move(call));
    times.push_back(Clock::now());
  }
  void maybe_fail(const std::string& op) {
    const int number = ++counts_[op];
    if (auto nth = fail_nth.find(op); nth != fail_nth.end() && nth->second == number) {
      throw RuntimeError(op + " failed");
    }
    auto it = failing.find(op);
    if (it == failing.end() || it->second == 0) return;
    if (it->second > 0) --it->second;
    throw RuntimeError(op + " failed");
  }

 private:
  std::map<std::string, int> counts_;
};

// A driver that records every call instead of driving a browser. `Base` is BrowserAdapter or
// a real driver class whose operations are all overridden.
template <class Base = browser::BrowserAdapter>
class RecordingDriver : public Base, public Recorder {
 public:
  template <class... Args>
  explicit RecordingDriver(Args&&... args) : Base(std::forward<Args>(args)...) {}

  std::string driver_name() const override { return "RecordingDriver"; }

  void start(const std::optional<LoginProfile>& profile = std::nullopt) override {
    record("start(" + (profile ? profile->kind : std::string("None")) + ")");
    maybe_fail("start");
    running = true;
  }
  void close() override {
    record("close()");
    running = false;
    maybe_fail("close");
  }
  std::optional<bool> is_running() const override {
    switch (running_answer) {
      case RunningAnswer::kTells:
        return running;
      case RunningAnswer::kDoesNotTell:
        return std::nullopt;
      case RunningAnswer::kThrows:
        throw RuntimeError("is_running failed");
      case RunningAnswer::kAlwaysTrue:
        return true;
    }
    return std::nullopt;
  }
  void goto_url(const std::string& target, const WaitFor& wait = "networkidle") override {
    record("goto(" + target + ", " + wait + ")");
    maybe_fail("goto");
    url = target;
  }
  std::string current_url() override {
    record("current_url()");
    maybe_fail("current_url");
    return url;
  }
  TreeCapture get_tree_capture(const browser::CaptureOptions& o = {}) override {
    record("get_tree_capture(html=" + std::to_string(o.html) + ", dom=" + std::to_string(o.dom) +
           ", screenshot=" + std::to_string(o.screenshot) + ")");
    maybe_fail("get_tree_capture");
    return Json{{"url", url}, {"title", "t"}, {"html", "<html></html>"}};
  }
  void click(const std::optional<std::string>& = std::nullopt,
             const std::optional<std::string>& = std::nullopt) override {
    record("click()");
  }
  void input(const std::string&, const std::string&, bool = true) override { record("input()"); }
  void scroll(const Json& = "end") override { record("scroll()"); }
  void select_frame(const Json&) override { record("select_frame()"); }
  void set_cookies(const Json& value) override {
    record("set_cookies(" + json_compact(value) + ")");
    maybe_fail("set_cookies");
  }
  Json export_cookies() override { return get_cookies_sync(); }
  Json get_cookies_sync() override {
    record("get_cookies_sync()");
    maybe_fail("get_cookies_sync");
    return cookies;
  }
  Json eval_js(const std::string& script) override {
    record("eval_js(" + script + ")");
    maybe_fail("eval_js");
    return on_eval ? on_eval(script) : Json(nullptr);
  }
  bool wait_for_selector(const std::string&, std::int64_t = 8000) override { return true; }
};

}  // namespace gleanstack::testing
