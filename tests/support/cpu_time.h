// Processor time of the calling thread, for tests that compare costs or catch a spinning wait.
#pragma once

#include <time.h>

#include <chrono>

namespace gleanstack::testing {

// CPU time that the calling thread has used so far.
inline std::chrono::nanoseconds thread_cpu_time() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace gleanstack::testing
