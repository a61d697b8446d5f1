#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "gleanstack/core/errors.h"
#include "gleanstack/core/interrupt.h"
#include "gleanstack/core/warnings.h"

namespace gleanstack {
namespace {

TEST(Interrupt, SigintEndsASleepWithInterrupted) {
  install_interrupt_handler();
  clear_interrupt();
  std::thread killer([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::kill(::getpid(), SIGINT);
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(sleep_ms(10000), Interrupted);
  killer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Consumed: the next sleep runs normally.
  EXPECT_NO_THROW(sleep_ms(10));
}

TEST(Interrupt, IsNotAnOrdinaryError) {
  request_interrupt();
  bool ordinary = false;
  bool interrupted = false;
  try {
    try {
      check_interrupt();
    } catch (const std::exception&) {
      ordinary = true;
    }
  } catch (const Interrupted&) {
    interrupted = true;
  }
  EXPECT_FALSE(ordinary);
  EXPECT_TRUE(interrupted);
}

TEST(Warnings, HandlerIsReplaceable) {
  std::vector<std::string> seen;
  auto previous = set_warning_handler([&](const std::string& t) { seen.push_back(t); });
  warn_user("cookie refused");
  set_warning_handler(previous);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "cookie refused");
}

}  // namespace
}  // namespace gleanstack
