#include "gleanstack/browser/playwright_client_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "gleanstack/core/interrupt.h"

extern char** environ;

namespace gleanstack::browser::playwright {
namespace {

constexpr std::size_t kTailLines = 20;

std::string errno_text(int err) { return std::strerror(err); }

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw std::runtime_error("cannot create a pipe: " + errno_text(errno));
  }
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// posix_spawn attributes and file actions, released on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// A new private folder for the driver's temporary files (browser profiles, downloads). Chromium
// keeps a socket below its TMPDIR ("<dir>/org.chromium.Chromium.XXXXXX/SingletonSocket") and
// fails when that path does not fit a socket address, so a long temporary folder gives way
// to /tmp.
std::filesystem::path make_private_temp_dir() {
  constexpr std::size_t kRoom = 107 - 45 - 10;
  std::filesystem::path base;
  std::error_code ec;
  base = std::filesystem::temp_directory_path(ec);
  if (ec || base.string().size() > kRoom) base = "/tmp";
  std::string pattern = (base / "pw-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot make a temporary folder in " + base.string() + ": " +
                             errno_text(errno));
  }
  return pattern;
}

// This process's environment with TMPDIR replaced.
std::vector<std::string> environment_with_tmpdir(const std::filesystem::path& dir) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "TMPDIR=", 7) != 0) env.emplace_back(*e);
  }
  env.push_back("TMPDIR=" + dir.string());
  return env;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int UniqueFd::release() noexcept {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

DriverProcess::DriverProcess(const std::vector<std::string>& argv, LineCallback on_stderr_line)
    : on_line_(std::move(on_stderr_line)) {
  if (argv.empty()) throw std::invalid_argument("empty command line");
  Pipe in = make_pipe();
  Pipe out = make_pipe();
  Pipe err = make_pipe();
  Pipe wake = make_pipe();

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  SpawnSetup setup;
  posix_spawn_file_actions_adddup2(&setup.actions, in.read.get(), 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out.write.get(), 1);
  posix_spawn_file_actions_adddup2(&setup.actions, err.write.get(), 2);
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  // Own process group: a terminal's break reaches the host, which then closes in order.
  posix_spawnattr_setpgroup(&setup.attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setflags(&setup.attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  temp_dir_ = make_private_temp_dir();
  std::vector<std::string> env_text = environment_with_tmpdir(temp_dir_);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  const int rc =
      ::posix_spawn(&pid_, args[0], &setup.actions, &setup.attr, args.data(), envp.data());
  if (rc != 0) {
    pid_ = -1;
    remove_temp_dir();
    throw std::runtime_error("cannot run " + argv[0] + ": " + errno_text(rc));
  }
  stdin_ = std::move(in.write);
  stdout_ = std::move(out.read);
  set_nonblocking(stdin_.get());
  set_nonblocking(stdout_.get());
  // A larger pipe lets big replies (page HTML) arrive in fewer reads; failure is harmless.
  ::fcntl(stdout_.get(), F_SETPIPE_SZ, 1 << 20);
  wake_write_ = std::move(wake.write);
  stderr_thread_ = std::thread([this, fd = err.read.release(), wake_fd = wake.read.release()] {
    UniqueFd owned(fd);
    UniqueFd owned_wake(wake_fd);
    read_stderr(fd, wake_fd);
  });
}

DriverProcess::~DriverProcess() { stop(std::chrono::milliseconds(2000)); }

std::size_t DriverProcess::write_some(const char* data, std::size_t size) {
  if (!stdin_) return kClosed;
  // The driver may be gone: keep SIGPIPE from ending the host, and consume it if it came.
  sigset_t pipe_set;
  sigset_t old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  ssize_t n;
  do {
    n = ::write(stdin_.get(), data, size);
  } while (n < 0 && errno == EINTR);
  const int err = errno;
  if (n < 0 && err == EPIPE) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  if (n >= 0) return static_cast<std::size_t>(n);
  if (err == EAGAIN || err == EWOULDBLOCK) return 0;
  return kClosed;
}

std::size_t DriverProcess::read_some(char* data, std::size_t size) {
  if (!stdout_) return 0;
  for (;;) {
    const ssize_t n = ::read(stdout_.get(), data, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return kNothing;
    return 0;
  }
}

int DriverProcess::wait_io(bool want_write) {
  pollfd fds[3] = {{stdout_.get(), POLLIN, 0},
                   {want_write ? stdin_.get() : -1, POLLOUT, 0},
                   {interrupt_fd(), POLLIN, 0}};
  for (;;) {
    check_interrupt();
    const int n = ::poll(fds, 3, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("poll failed: " + errno_text(errno));
    if (fds[2].revents & POLLIN) {
      // A stale wake-up (its interrupt consumed already) is taken so the wait does not spin.
      take_interrupt_wakeup();
      check_interrupt();
    }
    int ready = 0;
    if (fds[0].revents) ready |= kReadable;
    if (fds[1].revents) ready |= kWritable;
    if (ready != 0) return ready;
  }
}

void DriverProcess::read_stderr(int fd, int wake_fd) {
  std::string pending;
  char buf[4096];
  auto emit = [this](const std::string& line) {
    {
      std::lock_guard<std::mutex> lock(tail_mutex_);
      tail_.push_back(line);
      if (tail_.size() > kTailLines) tail_.pop_front();
    }
    if (!on_line_) return;
    try {
      on_line_(line);
    } catch (...) {
      // A failing observer must not end the reader.
    }
  };
  auto take_lines = [&](bool flush) {
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = pending.substr(start, nl - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      emit(line);
    }
    pending.erase(0, start);
    if (flush && !pending.empty()) {
      emit(pending);
      pending.clear();
    }
  };
  set_nonblocking(fd);
  bool woken = false;
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    // Once woken, only what is already there is read.
    const int n = ::poll(fds, woken ? 1 : 2, woken ? 0 : -1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!woken && fds[1].revents) woken = true;
    if (fds[0].revents) {
      const ssize_t got = ::read(fd, buf, sizeof buf);
      if (got > 0) {
        pending.append(buf, static_cast<std::size_t>(got));
        take_lines(false);
        continue;
      }
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      break;  // end of file
    }
  }
  take_lines(true);
}

bool DriverProcess::wait_exited(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char sink[65536];
  for (;;) {
    // Only look: the child stays a zombie, so its id (and group id) cannot be reused yet.
    siginfo_t info{};
    const int r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    if ((r == 0 && info.si_pid == pid_) || (r < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Keep reading the driver's output: it writes synchronously and must not block on a
    // full pipe while it shuts down.
    if (stdout_) {
      pollfd pfd{stdout_.get(), POLLIN, 0};
      if (::poll(&pfd, 1, 20) > 0) {
        const ssize_t n = ::read(stdout_.get(), sink, sizeof sink);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) stdout_.reset();
      }
    } else {
      ::usleep(10000);
    }
  }
}

void DriverProcess::stop(std::chrono::milliseconds grace) {
  if (pid_ > 0 && !reaped_) {
    stdin_.reset();  // end of input: the driver closes its browsers and exits
    if (!wait_exited(grace)) {
      ::kill(-pid_, SIGTERM);
      wait_exited(std::chrono::milliseconds(2000));
    }
    // Whatever is left of the driver's group goes, while the group id is still taken.
    ::kill(-pid_, SIGKILL);
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  stdin_.reset();
  stdout_.reset();
  wake_write_.reset();
  if (stderr_thread_.joinable()) stderr_thread_.join();
  remove_temp_dir();
}

void DriverProcess::remove_temp_dir() {
  if (temp_dir_.empty()) return;
  // A browser whose driver was killed may still be writing its profile for a moment.
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::error_code ec;
    std::filesystem::remove_all(temp_dir_, ec);
    if (!std::filesystem::exists(temp_dir_, ec)) break;
    ::usleep(50 * 1000);
  }
  temp_dir_.clear();
}

std::string DriverProcess::exit_text() const {
  if (!reaped_) return "running";
  if (WIFEXITED(status_)) return "exited with code " + std::to_string(WEXITSTATUS(status_));
  if (WIFSIGNALED(status_)) return "killed by signal " + std::to_string(WTERMSIG(status_));
  return "ended";
}

std::string DriverProcess::stderr_tail() const {
  std::lock_guard<std::mutex> lock(tail_mutex_);
  std::string out;
  for (const auto& line : tail_) {
    if (!out.empty()) out.push_back('\n');
    out += line;
  }
  return out;
}

}  // namespace gleanstack::browser::playwright
