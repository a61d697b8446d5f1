// Child processes for tests: started without a shell, in their own process group, killed
// with the test process, always reaped.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace gleanstack::testing {

// Who runs a child and where.
struct RunAs {
  std::string user;  // a system user the child switches to (we must be root); "" keeps ours
  std::string cwd;   // the child's working directory; "" keeps ours
};

// The default handling of a signal while it lives, for the children started meanwhile: a test
// runner may ignore a signal (SIGHUP under nohup), and children would inherit that.
class DefaultHandling {
 public:
  explicit DefaultHandling(int signal) : signal_(signal) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    saved_ = ::sigaction(signal_, &action, &previous_) == 0;
  }
  ~DefaultHandling() {
    if (saved_) ::sigaction(signal_, &previous_, nullptr);
  }
  DefaultHandling(const DefaultHandling&) = delete;
  DefaultHandling& operator=(const DefaultHandling&) = delete;

 private:
  int signal_;
  bool saved_ = false;
  struct sigaction previous_ {};
};

class ChildProcess {
 public:
  // Starts argv[0] (an absolute path) with argv; output goes to `log_path` (or /dev/null).
  // `env` entries ("NAME=value") are set on top of this process's environment.
  ChildProcess(const std::vector<std::string>& argv, const std::string& log_path = "",
               const std::vector<std::string>& env = {}, const RunAs& as = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // TERM to the whole group, KILL after the grace period; reaps the child.
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));
  // Waits for the child to end by itself; nullopt on time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);

 private:
  void reap();

  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// The whole content of a small file such as /proc/<pid>/stat; "" when it cannot be read (a
// process can vanish while its entry is read).
std::string read_proc_file(const std::string& path);

// What a finished program wrote and how it ended.
struct ProgramOutput {
  int exit_code = -1;  // 128 + signal number when a signal ended it; -1 on time-out
  std::string out;
  std::string err;
};

// Runs argv[0] (an absolute path) to its end, collecting standard output and error separately;
// the whole process group is killed when it runs past `timeout`. `env` entries ("NAME=value")
// are set on top of this process's environment.
ProgramOutput run_program(const std::vector<std::string>& argv,
                          std::chrono::milliseconds timeout = std::chrono::seconds(120),
                          const std::vector<std::string>& env = {});

}  // namespace gleanstack::testing
