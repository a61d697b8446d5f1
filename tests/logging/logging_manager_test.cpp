/*
 * Logs through the shared Logger and compares the captured lines in order, covering levels,
 * literal text, exception details and bound parameters.
 */
#include <gtest/gtest.h>

#include "gleanstack/core/errors.h"
#include "gleanstack/logging/manager.h"
#include "tests/support/log_capture.h"

namespace gleanstack::logging {
namespace {

TEST(Logger, LevelsBindAndExceptionInfo) {
  gleanstack::testing::LogCapture logs;
  const Logger& log = get_logger();
  EXPECT_EQ(&log, &get_logger());
  // Braces must come through unchanged, so the message is not used as a format string.
  log.debug("[X] d {braces} kept");
  log.info("[X] 信息");
  log.error("[X] e");
  try {
    throw ValueError("boom");
  } catch (const std::exception&) {
    // The flag adds the exception being handled, so the call belongs inside the catch block.
    log.warning("[X] w", true);
  }
  log.bind(Json{{"step", 1}}).info("[X] bound");
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].level, "debug");
  EXPECT_EQ(lines[0].text, "[X] d {braces} kept");
  EXPECT_EQ(lines[1].text, "[X] 信息");
  EXPECT_EQ(lines[2].level, "error");
  EXPECT_EQ(lines[3].level, "warning");
  EXPECT_EQ(lines[3].text, "[X] w\ngleanstack::ValueError: boom");
  EXPECT_EQ(lines[4].text, "[X] bound | params={\"step\":1}");
}

}  // namespace
}  // namespace gleanstack::logging
