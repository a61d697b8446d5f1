#include "gleanstack/crawler/strategies/catalog_capture.h"

#include <gtest/gtest.h>

#include <chrono>

#include "gleanstack/core/errors.h"
#include "gleanstack/core/interrupt.h"
#include "gleanstack/crawler/crawler.h"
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
  EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(950));
  wait_after_open(ctx, 0);
  EXPECT_EQ(logs.texts("info"), (std::vector<std::string>{
                                    "[CatalogCapture] Sleep 1s after open for full rendering...",
                                    "[CatalogCapture] Sleep 0s after open for full rendering..."}));
  EXPECT_TRUE(logs.texts("warning").empty());
}

TEST(WaitAfterOpen, InterruptIsSwallowed) {
  const CrawlerContext ctx;
  LogCapture logs;
  request_interrupt();
  const auto started = Clock::now();
  wait_after_open(ctx);  // 10 seconds, cut short
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
  EXPECT_FALSE(interrupt_pending());
  EXPECT_EQ(logs.texts(),
            (std::vector<std::string>{"[CatalogCapture] Sleep 10s after open for full rendering...",
                                      "[CatalogCapture] Sleep interrupted by user"}));
}

TEST(WaitAfterOpen, NegativeLengthFailsAfterTheLine) {
  const CrawlerContext ctx;
  LogCapture logs;
  EXPECT_THROW(wait_after_open(ctx, -2), ValueError);
  EXPECT_EQ(
      logs.texts(),
      (std::vector<std::string>{"[CatalogCapture] Sleep -2s after open for full rendering..."}));
}

}  // namespace
}  // namespace gleanstack::crawler
