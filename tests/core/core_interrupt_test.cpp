#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "gleanstack/core/errors.h"
#include "gleanstack/core/interrupt.h"
#include "gleanstack/core/warnings.h"
#include "tests/support/cpu_time.h"
#include "tests/support/interrupt_race.h"

namespace gleanstack {
namespace {

using gleanstack::testing::leave_stale_interrupt_wakeup;
using gleanstack::testing::race_interrupts_against_checks;
using gleanstack::testing::thread_cpu_time;
using Clock = std::chrono::steady_clock;

bool fd_readable() {
  pollfd pfd{interrupt_fd(), POLLIN, 0};
  return ::poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLIN) != 0;
}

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

TEST(Interrupt, AStaleWakeUpIsTakenAsNothing) {
  clear_interrupt();
  leave_stale_interrupt_wakeup();
  ASSERT_TRUE(fd_readable());
  EXPECT_FALSE(take_interrupt_wakeup());
  EXPECT_FALSE(fd_readable());
  EXPECT_NO_THROW(check_interrupt());

  // A real one wakes, is taken as pending, and throws once.
  request_interrupt();
  EXPECT_TRUE(fd_readable());
  EXPECT_TRUE(take_interrupt_wakeup());
  EXPECT_FALSE(fd_readable());
  EXPECT_THROW(check_interrupt(), Interrupted);
  EXPECT_NO_THROW(check_interrupt());
}

TEST(Interrupt, ARaceWithChecksLeavesNoStaleWakeUpAndSleepsStillWork) {
  clear_interrupt();
  const auto race = [] {
    EXPECT_GT(race_interrupts_against_checks(20000), 0);
    EXPECT_FALSE(interrupt_pending());
    EXPECT_FALSE(fd_readable()) << "a wake-up without an interrupt";
  };
  const auto race_and_stale_byte = [&] {
    race();
    leave_stale_interrupt_wakeup();
  };
  const std::pair<std::string, std::function<void()>> states[] = {
      {"after the race", race}, {"with a stale wake-up", race_and_stale_byte}};
  for (const auto& [name, reach] : states) {
    SCOPED_TRACE(name);
    reach();
    const auto cpu_before = thread_cpu_time();
    const auto start = Clock::now();
    EXPECT_NO_THROW(sleep_for(std::chrono::milliseconds(300)));
    const auto wall = Clock::now() - start;
    const auto cpu = thread_cpu_time() - cpu_before;
    EXPECT_GE(wall, std::chrono::milliseconds(300));
    EXPECT_LT(cpu, wall / 4) << "the sleep spun";

    // A later interrupt still ends a sleep at once.
    reach();
    std::thread interrupter([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      request_interrupt();
    });
    const auto asleep = Clock::now();
    EXPECT_THROW(sleep_for(std::chrono::seconds(20)), Interrupted);
    interrupter.join();
    EXPECT_LT(Clock::now() - asleep, std::chrono::seconds(10));
  }
  clear_interrupt();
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
