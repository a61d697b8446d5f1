#include "gleanstack/core/interrupt.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <mutex>

#include "gleanstack/core/errors.h"

namespace gleanstack {
namespace {

std::atomic<bool> g_pending{false};
std::atomic<bool> g_termination{false};  // the pending interrupt is a termination
int g_pipe[2] = {-1, -1};
std::once_flag g_pipe_once;

void open_pipe() {
  std::call_once(g_pipe_once, [] {
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) g_pipe[0] = g_pipe[1] = -1;
  });
}

void drain_pipe() noexcept {
  if (g_pipe[0] < 0) return;
  char buf[64];
  while (::read(g_pipe[0], buf, sizeof buf) > 0) {
  }
}

extern "C" void on_sigint(int) { request_interrupt(); }
extern "C" void on_sigterm(int) { request_termination(); }

void install(int signal, void (*handler)(int)) {
  open_pipe();
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  ::sigaction(signal, &sa, nullptr);
}

}  // namespace

void install_interrupt_handler() { install(SIGINT, on_sigint); }

void install_termination_handler() { install(SIGTERM, on_sigterm); }

void request_interrupt() noexcept {
  g_pending.store(true);
  if (g_pipe[1] >= 0) {
    char c = 1;
    [[maybe_unused]] auto n = ::write(g_pipe[1], &c, 1);
  }
}

void request_termination() noexcept {
  g_termination.store(true);
  request_interrupt();
}

bool interrupt_pending() noexcept { return g_pending.load(); }

void clear_interrupt() noexcept {
  g_pending.store(false);
  g_termination.store(false);
  drain_pipe();
}

void check_interrupt() {
  if (g_pending.exchange(false)) {
    drain_pipe();
    if (g_termination.exchange(false)) throw Interrupted(Interrupted::kTermination);
    throw Interrupted();
  }
}

int interrupt_fd() noexcept {
  open_pipe();
  return g_pipe[0];
}

void sleep_for(std::chrono::milliseconds duration) {
  open_pipe();
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + duration;
  for (;;) {
    check_interrupt();
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0) return;
    pollfd pfd{g_pipe[0], POLLIN, 0};
    // Slices bound the wait should the pipe be unavailable.
    const int slice = static_cast<int>(std::min<long long>(left.count(), 200));
    int rc = ::poll(&pfd, g_pipe[0] >= 0 ? 1 : 0, slice);
    if (rc < 0 && errno != EINTR) return;
  }
}

void sleep_ms(double milliseconds) {
  if (!(milliseconds > 0)) {
    check_interrupt();
    return;
  }
  sleep_for(std::chrono::milliseconds(static_cast<long long>(std::llround(milliseconds))));
}

void sleep_seconds(double seconds) { sleep_ms(seconds * 1000.0); }

}  // namespace gleanstack
