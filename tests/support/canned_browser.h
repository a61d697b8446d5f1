// A browser driver whose eval_js answers a set value (or throws) and keeps the scripts it got;
// it reports a set page address and does nothing else.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gleanstack/browser/base.h"
#include "gleanstack/core/errors.h"
#include "gleanstack/core/json.h"

namespace gleanstack::testing {

class CannedBrowser : public browser::BrowserAdapter {
 public:
  explicit CannedBrowser(Json answer = nullptr, std::string url = "")
      : answer(std::move(answer)), url(std::move(url)) {}

  Json answer;                       // what every eval_js call answers
  std::string url;                   // what current_url answers
  bool fail = false;                 // eval_js throws RuntimeError instead
  std::vector<std::string> scripts;  // every script given to eval_js, in order

  Json eval_js(const std::string& script) override {
    scripts.push_back(script);
    if (fail) throw RuntimeError("CannedBrowser not started");
    return answer;
  }
  std::string current_url() override { return url; }

  std::string driver_name() const override { return "CannedBrowser"; }
  void start(const std::optional<LoginProfile>&) override {}
  void close() override {}
  std::optional<bool> is_running() const override { return true; }
  void goto_url(const std::string&, const WaitFor&) override {}
  TreeCapture get_tree_capture(const browser::CaptureOptions&) override { return {}; }
  void click(const std::optional<std::string>&, const std::optional<std::string>&) override {}
  void input(const std::string&, const std::string&, bool) override {}
  void scroll(const Json&) override {}
  void select_frame(const Json&) override {}
  void set_cookies(const Json&) override {}
  Json export_cookies() override { return Json::array(); }
  Json get_cookies_sync() override { return Json::array(); }
  bool wait_for_selector(const std::string&, std::int64_t) override { return false; }
};

}  // namespace gleanstack::testing
