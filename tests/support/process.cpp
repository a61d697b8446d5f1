/*
 * Starts programs by fork and execve, each as leader of its own process group, and collects how
 * they end. ChildProcess holds a long-lived child: running() looks without reaping, reap() clears
 * the group and fetches the status, and wait_exit() and stop() build on these two. run_program()
 * does the whole round in one call and drains both output pipes meanwhile. In both, whatever
 * allocates memory is prepared before the fork, and the group is killed before its leader is
 * waited for.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace gleanstack::testing {

namespace {

// This process's environment with the "NAME=value" entries of `env` set on top.
std::vector<std::string> environment_with(const std::vector<std::string>& env) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    // The name keeps its "=", so an extra "PATHS=x" does not replace "PATH=/bin".
    const std::string name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const auto& extra : env) replaced = replaced || extra.rfind(name, 0) == 0;
    if (!replaced) env_text.push_back(entry);
  }
  env_text.insert(env_text.end(), env.begin(), env.end());
  return env_text;
}

// The pointers lead into `texts`, which must stay alive and unchanged while they are used; the
// closing null marks the end for execve.
std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& log_path,
                           const std::vector<std::string>& env, const RunAs& as) {
  if (argv.empty()) throw std::invalid_argument("empty argv");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The environment is built before fork: the child only calls async-signal-safe functions.
  std::vector<std::string> env_text = environment_with(env);
  std::vector<char*> envp = pointers_to(env_text);
  const char* out_path = log_path.empty() ? "/dev/null" : log_path.c_str();
  // The user's ids and groups are looked up before fork, too.
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  if (!as.user.empty()) {
    const passwd* pw = ::getpwnam(as.user.c_str());
    if (pw == nullptr) throw std::runtime_error("no such user: " + as.user);
    uid = pw->pw_uid;
    gid = pw->pw_gid;
    // With room for 0 groups the first call only stores the number needed, which sizes the vector
    // for the second call.
    int count = 0;
    ::getgrouplist(as.user.c_str(), gid, nullptr, &count);
    groups.resize(static_cast<std::size_t>(count));
    ::getgrouplist(as.user.c_str(), gid, groups.data(), &count);
    groups.resize(static_cast<std::size_t>(std::max(count, 0)));
  }
  // The log exists once the constructor returns, so that a test may read it at once.
  if (!log_path.empty()) {
    const int made = ::open(out_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (made < 0) throw std::runtime_error("cannot open the log " + log_path);
    ::close(made);
  }
  // Taken before the fork, so that the child can compare it with getppid() later.
  const pid_t parent = ::getpid();
  // Parent and child both call setpgid: whichever runs first, the group exists before the
  // constructor returns and before the program is executed, so a kill of -pid_ finds it.
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::setpgid(0, 0);
    // Exit code 127 stands for any failure before the program runs, as in a shell; the constructor
    // itself does not report it.
    if (!as.cwd.empty() && ::chdir(as.cwd.c_str()) != 0) ::_exit(127);
    const int in = ::open("/dev/null", O_RDONLY);
    // Opened before the switch of user, because the log may belong to us with mode 0600. Both
    // outputs share this one open file in append mode, so earlier content stays.
    const int out = ::open(out_path, O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (in >= 0) ::dup2(in, 0);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    // The order matters: setgroups and setgid need root's rights, which setuid gives up.
    if (!as.user.empty() && (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 ||
                             ::setuid(uid) != 0)) {
      ::_exit(127);
    }
    // After the switch of user, which clears it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before the prctl call sends no death signal any more; a changed parent id
    // gives that case away.
    if (::getppid() != parent) ::_exit(127);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::setpgid(pid_, pid_);
}

ChildProcess::~ChildProcess() { stop(); }

bool ChildProcess::running() {
  if (reaped_) return false;
  siginfo_t info{};
  // WNOWAIT leaves an ended child as a zombie, so its id stays taken until reap(). When nothing
  // has ended, waitid succeeds and si_pid keeps the 0 from the initialiser.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
      info.si_pid != pid_) {
    return true;
  }
  reap();
  return false;
}

void ChildProcess::reap() {
  // The unreaped leader keeps its id, so the group id cannot have been reused yet.
  ::kill(-pid_, SIGKILL);  // leftovers of the group
  ::waitpid(pid_, &status_, 0);
  // From here the id may be given to another process, so running() and stop() check this flag
  // before they touch pid_.
  reaped_ = true;
}

// Polls every 20 ms, and looks at least once even with a timeout of 0. A time-out leaves the child
// running. A child reaped earlier answers at once from the stored status.
std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A child ended by SIGKILL (9) answers 137.
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
}

void ChildProcess::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0 || reaped_) return;
  ::kill(-pid_, SIGTERM);
  // A leader that ends within the grace period is reaped inside running(), which also kills group
  // members that ignored TERM. Otherwise reap() kills the leader along with the rest. A second
  // stop() does nothing.
  if (!wait_exit(grace)) reap();
}

std::string read_proc_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[4096];
  for (;;) {
    // Read until the end instead of by size, since files in /proc report a size of 0. An error
    // halfway drops the part already read, so callers never parse a cut-off entry.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
      if (n < 0) out.clear();
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

ProgramOutput run_program(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                          const std::vector<std::string>& env) {
  if (argv.empty()) throw std::invalid_argument("empty argv");
  std::vector<std::string> env_text = environment_with(env);
  std::vector<char*> envp = pointers_to(env_text);
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps the pipe ends out of the executed program; only the copies that dup2 puts
  // on 1 and 2 remain open there.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    throw std::runtime_error("pipe failed");
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    const int in = ::open("/dev/null", O_RDONLY);
    if (in >= 0) ::dup2(in, 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ProgramOutput result;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  // The parent has closed its write ends by now; otherwise read would never report the end of the
  // output.
  int open_fds = 2;
  bool timed_out = false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Both pipes are served in turn, as a program blocks once a pipe nobody reads is full. The loop
  // lasts until every holder of the write ends has closed them, leftover children included, or
  // until the deadline.
  while (open_fds > 0) {
    // Rounded up, so 0.4 ms left counts as 1 ms and not as a time-out.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    // The cap of 1000 ms keeps a long timeout within int. A failed poll, for example one
    // interrupted by a signal, goes back to the deadline check.
    if (::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000))) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP can come with data still in the pipe, so it leads to a read as well; only a read
      // of 0 or an error closes the entry.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        // poll skips entries with a negative descriptor.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  // Killed first on a time-out, or the waitid below would wait for a program that may not end.
  if (timed_out) ::kill(-pid, SIGKILL);
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  ::kill(-pid, SIGKILL);  // leftovers of the group, while the leader still holds the id
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (timed_out) {
    // The status would say 137 after our own kill; -1 tells a time-out apart from that.
    result.exit_code = -1;
  } else {
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return result;
}

}  // namespace gleanstack::testing
