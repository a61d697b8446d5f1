/*
 * Runs request_interrupt() against check_interrupt() on two threads and counts what is caught, or
 * puts a lone byte into the interrupt pipe without calling request_interrupt().
 */
#include "tests/support/interrupt_race.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "gleanstack/core/errors.h"
#include "gleanstack/core/interrupt.h"

namespace gleanstack::testing {

int race_interrupts_against_checks(int requests) {
  std::atomic<bool> done{false};
  int caught = 0;
  std::thread checker([&] {
    for (;;) {
      // Read before the check: once it is true, every request has been made, so the check that
      // follows comes after the last one. Read after the check, it could let a request made in
      // between stay pending.
      const bool last = done.load();
      try {
        check_interrupt();
      } catch (const Interrupted&) {
        ++caught;
      }
      if (last) return;
    }
  });
  std::thread requester([&] {
    for (int i = 0; i < requests; ++i) request_interrupt();
    done.store(true);
  });
  requester.join();
  checker.join();
  return caught;
}

void leave_stale_interrupt_wakeup() {
  // The descriptor is a pipe's read end; opening it again for writing reaches the same pipe.
  const std::string path = "/proc/self/fd/" + std::to_string(interrupt_fd());
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  const char byte = 1;
  const ssize_t n = ::write(fd, &byte, 1);
  // close() may change errno, so the write's value is kept for the message.
  const int err = errno;
  ::close(fd);
  if (n != 1) throw std::runtime_error("cannot write to " + path + ": " + std::strerror(err));
}

}  // namespace gleanstack::testing
