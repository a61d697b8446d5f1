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

// A signal handler touches these, so they must be lock-free.
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

// The wake-up pipe follows the flag: request_interrupt sets the flag, then writes a byte, then
// marks the pipe as possibly unread. Whoever empties the pipe looks at the flag afterwards, so a
// byte is never taken while its interrupt goes unseen. A byte may outlive its interrupt while
// requests and checks race; waiters take such a stale wake-up as nothing
// (take_interrupt_wakeup), and the next check empties the pipe, so none is left once they rest.
std::atomic<bool> g_pending{false};
std::atomic<bool> g_termination{false};  // the pending interrupt is a termination
std::atomic<bool> g_unread{false};       // a wake-up byte may be in the pipe
std::atomic<int> g_read_fd{-1};
std::atomic<int> g_write_fd{-1};
std::once_flag g_pipe_once;

void open_pipe() {
  if (g_read_fd.load() >= 0) return;
  std::call_once(g_pipe_once, [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    g_read_fd.store(fds[0]);
    g_write_fd.store(fds[1]);
    // An interrupt requested before the pipe existed wrote no byte. Each side stores, then loads
    // (sequentially consistent), so at least one of them writes it.
    if (g_pending.load()) {
      char c = 1;
      [[maybe_unused]] auto n = ::write(fds[1], &c, 1);
      g_unread.store(true);
    }
  });
}

void drain_pipe() noexcept {
  g_unread.store(false);
  const int fd = g_read_fd.load();
  if (fd < 0) return;
  char buf[64];
  while (::read(fd, buf, sizeof buf) > 0) {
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
  // A signal handler must leave errno as it found it.
  const int saved_errno = errno;
  g_pending.store(true);
  const int fd = g_write_fd.load();
  if (fd >= 0) {
    char c = 1;
    // A full pipe is readable already.
    [[maybe_unused]] auto n = ::write(fd, &c, 1);
    g_unread.store(true);
  }
  errno = saved_errno;
}

void request_termination() noexcept {
  g_termination.store(true);
  request_interrupt();
}

bool interrupt_pending() noexcept { return g_pending.load(); }

void clear_interrupt() noexcept {
  drain_pipe();
  g_pending.store(false);
  g_termination.store(false);
}

void check_interrupt() {
  if (!g_pending.load() && !g_unread.load()) return;
  drain_pipe();
  if (g_pending.exchange(false)) {
    if (g_termination.exchange(false)) throw Interrupted(Interrupted::kTermination);
    throw Interrupted();
  }
}

bool take_interrupt_wakeup() noexcept {
  drain_pipe();
  return g_pending.load();
}

int interrupt_fd() noexcept {
  open_pipe();
  return g_read_fd.load();
}

void sleep_for(std::chrono::milliseconds duration) {
  const int fd = interrupt_fd();
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + duration;
  for (;;) {
    check_interrupt();
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0) return;
    pollfd pfd{fd, POLLIN, 0};
    // Slices bound the wait should the pipe be unavailable.
    const int slice = static_cast<int>(std::min<long long>(left.count(), 200));
    const int rc = ::poll(&pfd, fd >= 0 ? 1 : 0, slice);
    if (rc < 0 && errno != EINTR) return;
    if (rc > 0 && (pfd.revents & POLLIN) != 0) take_interrupt_wakeup();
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
