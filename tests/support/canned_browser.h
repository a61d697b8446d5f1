// A recording driver whose eval_js answers a set value (or fails) and keeps the scripts it got
// in `scripts`; it reports a set page address.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "gleanstack/core/errors.h"
#include "gleanstack/core/json.h"
#include "tests/support/recording_driver.h"

namespace gleanstack::testing {

class CannedBrowser : public RecordingDriver {
 public:
  explicit CannedBrowser(Json answer = nullptr, std::string page_url = "")
      : answer(std::move(answer)) {
    name = "CannedBrowser";
    url = std::move(page_url);
    running = true;
    on_eval = [this](const std::string& script) {
      scripts.push_back(script);
      if (fail) throw RuntimeError("CannedBrowser not started");
      return this->answer;
    };
  }

  Json answer;                       // what every eval_js call answers
  bool fail = false;                 // eval_js throws RuntimeError instead
  std::vector<std::string> scripts;  // every script given to eval_js, in order
};

}  // namespace gleanstack::testing
