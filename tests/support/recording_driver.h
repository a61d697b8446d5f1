// A browser driver for tests that records every call instead of driving a browser, answers
// from its fields and fails where told to.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "gleanstack/browser/base.h"
#include "gleanstack/core/errors.h"
#include "gleanstack/core/json.h"

namespace gleanstack::testing {

// How the driver answers is_running().
enum class RunningAnswer { kTells, kDoesNotTell, kThrows, kAlwaysTrue };

class RecordingDriver : public browser::BrowserAdapter {
 public:
  using Clock = std::chrono::steady_clock;

  // Every call as text, in order:
  //   start(<profile kind>|None)   close()   goto(<url>, <wait>)   current_url()
  //   get_tree_capture(html=1, dom=1, screenshot=0)   click(<selector>|None, <xpath>|None)
  //   input(<selector>, <text>, clear=1)   scroll(<json>)   select_frame(<json>)
  //   set_cookies(<json>)   export_cookies()   get_cookies_sync()   eval_js(<script>)
  //   wait_for_selector(<selector>, <timeout_ms>)
  std::vector<std::string> calls;
  std::vector<Clock::time_point> times;  // when each call was made

  // What the driver answers.
  std::string name = "RecordingDriver";
  browser::DriverCapabilities caps;
  RunningAnswer running_answer = RunningAnswer::kTells;
  bool running = false;          // set by start(), cleared by close()
  std::string url;               // set by goto; current_url() and snapshots answer it
  Json cookies = Json::array();  // what export_cookies/get_cookies_sync answer
  std::function<Json(const std::string&)> on_eval;  // eval_js's answer by script (default none)
  bool selector_found = true;                       // what wait_for_selector answers

  // Failures by operation name ("start", "eval_js", ...): how many more calls fail (-1: all),
  // and the one call (counted from 1) that fails. A failure is RuntimeError("<op> failed").
  std::map<std::string, int> failing;
  std::map<std::string, int> fail_nth;
  // Called with the operation's name and the call's number (from 1) after the call is
  // recorded and before it is answered; it may throw anything.
  std::function<void(const std::string& op, int n)> on_call;

  // The recorded calls without the ones equal to `call` (e.g. "current_url()").
  std::vector<std::string> calls_without(const std::string& call) const {
    std::vector<std::string> out;
    for (const auto& c : calls) {
      if (c != call) out.push_back(c);
    }
    return out;
  }
  // The scripts given to eval_js, in order.
  std::vector<std::string> scripts() const {
    std::vector<std::string> out;
    for (const auto& c : calls) {
      if (c.starts_with("eval_js(")) out.push_back(c.substr(8, c.size() - 9));
    }
    return out;
  }

  std::string driver_name() const override { return name; }
  browser::DriverCapabilities capabilities() const override { return caps; }

  void start(const std::optional<LoginProfile>& profile = std::nullopt) override {
    act("start", "start(" + (profile ? profile->kind : std::string("None")) + ")");
    running = true;
  }
  void close() override {
    running = false;
    act("close", "close()");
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
    act("goto", "goto(" + target + ", " + wait + ")");
    url = target;
  }
  std::string current_url() override {
    act("current_url", "current_url()");
    return url;
  }
  TreeCapture get_tree_capture(const browser::CaptureOptions& o = {}) override {
    act("get_tree_capture", "get_tree_capture(html=" + std::to_string(o.html) +
                                ", dom=" + std::to_string(o.dom) +
                                ", screenshot=" + std::to_string(o.screenshot) + ")");
    return Json{{"url", url}, {"title", "t"}, {"html", "<html></html>"}};
  }
  void click(const std::optional<std::string>& selector = std::nullopt,
             const std::optional<std::string>& xpath = std::nullopt) override {
    act("click", "click(" + selector.value_or("None") + ", " + xpath.value_or("None") + ")");
  }
  void input(const std::string& selector, const std::string& text, bool clear = true) override {
    act("input", "input(" + selector + ", " + text + ", clear=" + std::to_string(clear) + ")");
  }
  void scroll(const Json& to = "end") override {
    act("scroll", "scroll(" + json_compact(to) + ")");
  }
  void select_frame(const Json& selector) override {
    act("select_frame", "select_frame(" + json_compact(selector) + ")");
  }
  void set_cookies(const Json& value) override {
    act("set_cookies", "set_cookies(" + json_compact(value) + ")");
  }
  Json export_cookies() override {
    act("export_cookies", "export_cookies()");
    return cookies;
  }
  Json get_cookies_sync() override {
    act("get_cookies_sync", "get_cookies_sync()");
    return cookies;
  }
  Json eval_js(const std::string& script) override {
    act("eval_js", "eval_js(" + script + ")");
    return on_eval ? on_eval(script) : Json(nullptr);
  }
  bool wait_for_selector(const std::string& selector, std::int64_t timeout_ms = 8000) override {
    act("wait_for_selector",
        "wait_for_selector(" + selector + ", " + std::to_string(timeout_ms) + ")");
    return selector_found;
  }

 protected:
  // Records the call, then runs the hook and the failures set for `op`.
  void act(const std::string& op, std::string call) {
    calls.push_back(std::move(call));
    times.push_back(Clock::now());
    const int number = ++counts_[op];
    if (on_call) on_call(op, number);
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

}  // namespace gleanstack::testing
