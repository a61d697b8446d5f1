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

TEST(Interrupt, SigtermEndsASleepWithATermination) {
  install_termination_handler();
  clear_interrupt();
  std::thread killer([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::kill(::getpid(), SIGTERM);
  });
  try {
    sleep_ms(10000);
    ADD_FAILURE() << "the sleep ran to its end";
  } catch (const Interrupted& e) {
    EXPECT_FALSE(e.user_break());
    EXPECT_STREQ(e.what(), Interrupted::kTermination);
  }
  killer.join();
  // A termination outranks a user break pending beside it; both are consumed at once.
  request_interrupt();
  request_termination();
  request_interrupt();
  try {
    check_interrupt();
    ADD_FAILURE() << "nothing was pending";
  } catch (const Interrupted& e) {
    EXPECT_FALSE(e.user_break());
  }
  EXPECT_NO_THROW(check_interrupt());
  // The user's break stays a user break.
  request_interrupt();
  try {
    check_interrupt();
  } catch (const Interrupted& e) {
    EXPECT_TRUE(e.user_break());
  }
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
