// The process table as tests see it: which processes a driver started and whether they are
// gone again.
#pragma once

#include <sys/types.h>

#include <vector>

namespace gleanstack::testing {

// A process told apart from a later one with the same id by its start time (ids are reused
// quickly while many browsers start and stop).
struct Proc {
  pid_t pid = 0;
  unsigned long long start = 0;
  bool operator==(const Proc&) const = default;
};

// The process with this id as it runs now (start 0 when there is none).
Proc proc(pid_t pid);
// Every process below `root`, children before their own children.
std::vector<Proc> descendants(pid_t root);
// Still running (a zombie does not count).
bool alive(const Proc& p);
// True when our child `p` was waited for (a zombie would still be waitable).
bool reaped(const Proc& p);
// True when none of `procs` runs any more, waiting up to 10 s (a browser may take a moment
// after its driver); names each one left as a test failure.
bool all_gone(const std::vector<Proc>& procs);

}  // namespace gleanstack::testing
