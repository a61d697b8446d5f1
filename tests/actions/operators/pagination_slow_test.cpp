// The waits the operators run with their own defaults (seconds of real time).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "gleanstack/actions/operators/expand.h"
#include "gleanstack/actions/operators/pagination.h"
#include "tests/actions/operators/snapshot_driver.h"
#include "tests/support/log_capture.h"

namespace gleanstack::actions {
namespace {

using gleanstack::testing::LogCapture;
using Clock = std::chrono::steady_clock;

// The base fixture supplies the open page, the context ctx_, the driver and the js helper that
// both tests use.
class SlowWaits : public gleanstack::testing::OperatorBrowserTest {};

TEST_F(SlowWaits, PaginationSettlesBeforeAndAfterItsAction) {
  LogCapture logs;
  open("list.html?page=1");
  const auto start = Clock::now();
  const Json result = op_paginate(
      ctx_, {{"mode", "url_param"}, {"wait_after_scroll", 0}, {"wait_after_click", 300}});
  // Two settle waits of 5000 ms each give this lower bound. The 300 ms click wait comes on top and
  // is not measured, and no upper bound is set, so a slow machine cannot fail the test.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(10000));
  EXPECT_EQ(result["success"], true);
  EXPECT_EQ(driver_->current_url(), url("list.html?page=2"));
  // The map handed to the settle wait carries keys it does not read: its defaults apply.
  std::vector<std::string> settle;
  for (const auto& text : logs.texts()) {
    if (text.starts_with("[op_settle_watch]")) settle.push_back(text);
  }
  const std::string start_line =
      "[op_settle_watch] start params={\"timeout\": 8000, \"idle_secs\": 1.0}";
  const std::string end_line =
      "[op_settle_watch] waited=5000ms stable=True (check_dom_stable=False)";
  const std::string wait_line = "[op_settle_watch] fixed wait 5000ms done";
  // Comparing the whole sequence pins one complete start, wait and end group per settle wait. A
  // skipped wait, a third one or two interleaved ones would all fail here.
  EXPECT_EQ(settle, (std::vector<std::string>{start_line, wait_line, end_line, start_line,
                                              wait_line, end_line}));
}

TEST_F(SlowWaits, ExpandWithoutParametersWaitsAndDoesNothingElse) {
  open("load_more.html");
  const auto start = Clock::now();
  // total_nodes stays 0 although the page holds five items, because neither the click phase nor
  // the scroll phase ran to count them.
  EXPECT_EQ(op_expand(ctx_, Json::object()),
            (Json{{"clicked", 0}, {"scrolled", 0}, {"stopped_early", false}, {"total_nodes", 0}}));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(5000));
  EXPECT_EQ(js("document.querySelectorAll('li').length"), 5);
}

}  // namespace
}  // namespace gleanstack::actions
