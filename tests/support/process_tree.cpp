/*
 * Reads /proc into a table of parent, state and start time by process id, and answers the
 * questions about processes from it. Each call to proc(), descendants() or alive() takes a new
 * snapshot, so two answers may differ. A Proc taken earlier is matched by id and start time
 * together, and all_gone() repeats alive() until nothing is left or the time is up.
 */
#include "tests/support/process_tree.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/process.h"

namespace gleanstack::testing {
namespace {

struct ProcInfo {
  pid_t parent = 0;
  char state = '?';
  unsigned long long start = 0;
};

std::map<pid_t, ProcInfo> process_table() {
  std::map<pid_t, ProcInfo> table;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), ::closedir);
  if (!dir) return table;
  while (dirent* entry = ::readdir(dir.get())) {
    // Names that are not numbers, such as "self", give 0 and are skipped.
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    const std::string stat = read_proc_file("/proc/" + std::string(entry->d_name) + "/stat");
    // The name in parentheses may itself hold spaces and ")", as in "12 (a) b) S 1", so the last
    // ")" ends it.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // After the name: state, ppid, then 17 more fields before the start time.
    std::istringstream rest(stat.substr(close + 2));
    ProcInfo info;
    rest >> info.state >> info.parent;
    std::string skip;
    // State and parent are fields 3 and 4; skipping 5 to 21 leads to field 22, the start time.
    for (int i = 0; i < 17; ++i) rest >> skip;
    rest >> info.start;
    table[pid] = info;
  }
  return table;
}

}  // namespace

Proc proc(pid_t pid) {
  const auto table = process_table();
  auto it = table.find(pid);
  return Proc{pid, it != table.end() ? it->second.start : 0};
}

std::vector<Proc> descendants(pid_t root) {
  // One snapshot serves the whole walk. A process whose parent has already ended hangs below
  // another one and is not found here.
  const auto table = process_table();
  std::vector<Proc> out;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    for (const auto& [pid, info] : table) {
      if (info.parent == p) {
        out.push_back({pid, info.start});
        todo.push_back(pid);
      }
    }
  }
  return out;
}

bool alive(const Proc& p) {
  const auto table = process_table();
  auto it = table.find(p.pid);
  return it != table.end() && it->second.start == p.start && it->second.state != 'Z';
}

bool reaped(const Proc& p) {
  // ECHILD means there is no such child to wait for. If `p` is still a zombie, this waitpid
  // collects it and the answer is false, so a second call could answer true. alive() rules out a
  // running process that is not our child.
  return ::waitpid(p.pid, nullptr, WNOHANG) == -1 && errno == ECHILD && !alive(p);
}

bool all_gone(const std::vector<Proc>& procs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    std::vector<pid_t> left;
    for (const Proc& p : procs) {
      if (alive(p)) left.push_back(p.pid);
    }
    if (left.empty()) return true;
    if (std::chrono::steady_clock::now() > deadline) {
      for (pid_t pid : left) {
        const std::string cmd = read_proc_file("/proc/" + std::to_string(pid) + "/cmdline");
        ADD_FAILURE() << "still running: " << pid << " " << cmd.substr(0, 200);
      }
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace gleanstack::testing
