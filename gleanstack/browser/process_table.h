// The processes of this machine as /proc shows them, for the launcher's checks on its browser.
#pragma once

#include <sys/types.h>

#include <vector>

namespace gleanstack::browser {

struct ProcessEntry {
  pid_t pid = 0;
  char state = 0;  // 'R', 'S', ..., 'Z' for a zombie
  pid_t parent = 0;
  pid_t group = 0;
};

// Every process that still runs while /proc is read; one that ends meanwhile is left out.
std::vector<ProcessEntry> process_table();

}  // namespace gleanstack::browser
