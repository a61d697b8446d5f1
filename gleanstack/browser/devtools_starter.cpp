/*
 * Finds a Chrome or Chromium executable, builds its command line, starts it as a child process and
 * later signals and reaps it. start_chrome_cdp goes through these steps in order and hands the new
 * pid to a ChromeProcess, which is then responsible for reaping it. The search functions reach the
 * environment and file system through a HostView, so they can work on a described host as well as
 * the real one. Signalling relies on one rule: a pid stays reserved until its process is reaped,
 * so each path checks for the end before it sends.
 */
#include "gleanstack/browser/devtools_starter.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "gleanstack/browser/process_table.h"
#include "gleanstack/core/errors.h"
#include "gleanstack/core/interrupt.h"
#include "gleanstack/core/values.h"

extern char** environ;

namespace gleanstack::browser {
namespace {

constexpr const char* kNotFound =
    "未找到 Chrome/Chromium 可执行文件。请传入 chrome_path 或安装浏览器。";

// "[Errno 13] Permission denied: '/path'"
OSError os_error(int error, const std::string& path) {
  return OSError("[Errno " + std::to_string(error) + "] " + std::strerror(error) + ": " +
                 repr_form(Json(path)));
}

// stat follows links, so a dangling link counts as missing, as does a path that may not be looked
// up.
bool entry_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Directories are ruled out first because their execute bit means "may be entered", which access()
// would accept.
bool executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

std::string home_directory() {
  // HOME wins whenever it is set, even when empty; the password database is asked only when it is
  // unset.
  if (const char* home = std::getenv("HOME")) return home;
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
    return found->pw_dir;
  }
  return "~";
}

// The search path used when PATH is unset.
std::string default_search_path() {
  const std::size_t size = ::confstr(_CS_PATH, nullptr, 0);
  if (size == 0) return "/bin:/usr/bin";
  std::string path(size, '\0');
  ::confstr(_CS_PATH, path.data(), size);
  // confstr counts the closing null byte: "/bin:/usr/bin" has 13 characters and gives size 14, so
  // one is cut off.
  path.resize(size - 1);
  return path;
}

bool is_separator(Platform platform, char c) {
  return c == '/' || (platform == Platform::kWindows && c == '\\');
}

// Creates `path` and its missing parents; the last directory gets `leaf_mode`.
void make_dirs(const std::string& path, mode_t leaf_mode) {
  // Trailing slashes go first, else "a/b/" would split into "a/b" and an empty leaf. A lone "/" is
  // kept.
  std::string dir = path;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  const auto slash = dir.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    const std::string head = dir.substr(0, slash);
    // Missing parents are made from the top down with the usual mode, narrowed by the umask. For
    // "/data" the slash is at 0 and no parent is tried.
    if (!entry_exists(head)) make_dirs(head, 0777);
  }
  if (::mkdir(dir.c_str(), leaf_mode) != 0) {
    // errno is saved before stat can overwrite it. A directory that already exists, or that
    // another process made meanwhile, is a success and keeps its present mode.
    const int error = errno;
    struct stat st {};
    if (error == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    throw os_error(error, path);
  }
}

bool running_as_root() { return ::getuid() == 0 || ::geteuid() == 0; }

std::string current_directory() {
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  if (ec) throw os_error(ec.value(), ".");
  return cwd.string();
}

// Starts `argv` without a shell: same directory, environment and standard streams, no other
// descriptors, default signal handling; in a process group of its own when `own_group`.
pid_t spawn(const std::vector<std::string>& argv, bool own_group) {
  // The pointers borrow from `argv`, which must stay unchanged until the call returns; the list
  // has to end with a null pointer.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attributes);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // Blocked and ignored signals survive an exec. Without an empty mask and default actions the
  // browser could inherit a state in which SIGTERM does nothing.
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  ::posix_spawnattr_setsigdefault(&attributes, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (own_group) {
    ::posix_spawnattr_setpgroup(&attributes, 0);
    // Group 0 means the child's own pid becomes the group id, which stop_group needs to reach the
    // helpers.
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  ::posix_spawnattr_setflags(&attributes, flags);

  pid_t pid = -1;
  // posix_spawn returns the error number and does not report through errno. args[0] is used as a
  // path; PATH is not searched.
  const int error = ::posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
  ::posix_spawnattr_destroy(&attributes);
  ::posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw os_error(error, argv[0]);
  return pid;
}

// Starts `argv` as spawn() does, but in a process group of its own and with SIGKILL as its
// parent-death signal. Only async-signal-safe calls run between fork and exec; an exec
// failure comes back through a pipe and is raised as spawn() raises it.
pid_t spawn_tied(const std::vector<std::string>& argv) {
  // Built before the fork: allocating in the child could hang on a lock that another thread held
  // at that moment.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Both ends close on exec. A successful exec thus shows up as end of file in the parent, a
  // failed one as the bytes of an int.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw os_error(errno, argv[0]);
  // Taken before the fork for comparison in the child: if the parent dies before prctl runs, no
  // death signal would come, and the changed parent id is the only sign.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    throw os_error(error, argv[0]);
  }
  if (pid == 0) {
    ::close(report[0]);
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the starter is gone already
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    // SIGKILL and SIGSTOP cannot be changed; those calls fail and the result is ignored.
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &default_action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // No descriptor beyond the standard three reaches the browser (the report pipe closes at
    // exec by itself).
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      // Fallback for kernels without this close_range call, covering descriptors 3 to 4095.
      // Descriptors are marked and not closed, because the report pipe must still carry an exec
      // error.
      for (int fd = 3; fd < 4096; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    ::execve(args[0], args.data(), environ);
    // execve returns only on failure.
    const int error = errno;
    [[maybe_unused]] const auto n = ::write(report[1], &error, sizeof error);
    ::_exit(127);
  }
  ::close(report[1]);
  ::setpgid(pid, pid);  // also here: no race with the child's own call
  // The parent's write end had to be closed before this read, or end of file would never arrive.
  // The read blocks until the child has executed the browser or exited.
  int error = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof error)) {
    // The child failed to exec and is about to exit; it is reaped here because no ChromeProcess
    // will exist for it.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    throw os_error(error, argv[0]);
  }
  return pid;
}

// Whether a process of `group` still runs; zombies do not count.
bool group_has_live_members(pid_t group) {
  // An ended but unreaped browser is itself a zombie in its group; counting it would keep
  // stop_group waiting until its timeout.
  for (const ProcessEntry& p : process_table()) {
    if (p.group == group && p.state != 'Z' && p.state != 'X') return true;
  }
  return false;
}

// Death by signal is mapped as shells do it: SIGTERM (15) gives 143, SIGKILL (9) gives 137.
int exit_code_of(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

// A snapshot: processes may start or end while it is taken. If /proc cannot be opened the table is
// empty.
std::vector<ProcessEntry> process_table() {
  std::vector<ProcessEntry> table;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;  // ended meanwhile
    // "pid (name) state ppid pgrp ...": the name may hold blanks and parentheses.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // Reading starts after the last ")": "42 (a) b) S 1 42" yields state S, parent 1, group 42.
    std::istringstream fields(stat.substr(close + 1));
    ProcessEntry p;
    if (!(fields >> p.state >> p.parent >> p.group)) continue;
    p.pid = static_cast<pid_t>(std::stol(name));
    table.push_back(p);
  }
  return table;
}

Platform platform_from_identifier(const std::string& identifier) {
  // A prefix test: "win32" matches, while "darwin" does not although it contains "win".
  if (identifier.rfind("win", 0) == 0) return Platform::kWindows;
  if (identifier == "darwin") return Platform::kMacOS;
  return Platform::kOther;
}

Platform current_platform() {
#if defined(_WIN32)
  return Platform::kWindows;
#elif defined(__APPLE__)
  return Platform::kMacOS;
#else
  return Platform::kOther;
#endif
}

HostView host_view() {
  return HostView{
      .getenv = [](const std::string& name) -> std::optional<std::string> {
        // Copied into a string, since the pointer may become invalid when the environment changes.
        const char* value = std::getenv(name.c_str());
        if (value == nullptr) return std::nullopt;
        return std::string(value);
      },
      .home = home_directory(),
      .exists = entry_exists,
      .is_executable = executable_file,
  };
}

std::string join_path(Platform platform, const std::string& base,
                      const std::vector<std::string>& parts) {
  const char separator = platform == Platform::kWindows ? '\\' : '/';
  std::string path = base;
  for (const auto& part : parts) {
    // A drive without a backslash gets no separator, so "C:" and "x" give "C:x". An empty base
    // gets none either, so the part stays relative.
    const bool bare_drive = platform == Platform::kWindows && path.size() == 2 && path[1] == ':';
    if (!path.empty() && !is_separator(platform, path.back()) && !bare_drive) path += separator;
    path += part;
  }
  return path;
}

std::optional<std::string> find_on_search_path(const std::string& name, const HostView& host) {
  // Unset and empty differ: an unset PATH falls back to the system default, an empty one finds
  // nothing.
  const std::string path = host.getenv("PATH").value_or(default_search_path());
  if (path.empty()) return std::nullopt;
  std::vector<std::string> seen;
  std::size_t start = 0;
  while (true) {
    const auto colon = path.find(':', start);
    // Without another colon the length is npos and the rest is taken. An empty entry, as in
    // "/bin::/usr/bin", yields the bare name, that is, the current directory.
    const std::string dir = path.substr(start, colon == std::string::npos ? colon : colon - start);
    if (std::find(seen.begin(), seen.end(), dir) == seen.end()) {
      seen.push_back(dir);
      const std::string candidate = join_path(Platform::kOther, dir, {name});
      if (host.is_executable(candidate)) return candidate;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return std::nullopt;
}

std::vector<std::string> chrome_candidates(Platform platform, const HostView& host) {
  switch (platform) {
    case Platform::kWindows: {
      const std::vector<std::string> bases = {
          host.getenv("ProgramFiles").value_or("C:\\\\Program Files"),
          host.getenv("ProgramFiles(x86)").value_or("C:\\\\Program Files (x86)"),
          host.getenv("LocalAppData")
              .value_or(join_path(platform, host.home, {"AppData", "Local"})),
      };
      std::vector<std::string> candidates;
      for (const auto& base : bases) {
        candidates.push_back(
            join_path(platform, base, {"Google", "Chrome", "Application", "chrome.exe"}));
      }
      return candidates;
    }
    case Platform::kMacOS:
      return {
          "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
          join_path(platform, host.home,
                    {"Applications", "Google Chrome.app", "Contents", "MacOS", "Google Chrome"})};
    case Platform::kOther:
      break;
  }
  return {"/usr/bin/google-chrome", "/usr/bin/google-chrome-stable", "/usr/bin/chromium",
          "/usr/bin/chromium-browser"};
}

std::string detect_chrome_path(Platform platform, const HostView& host) {
  if (platform == Platform::kOther) {
    // Name order outranks PATH order: google-chrome in the last directory is chosen over chromium
    // in the first.
    for (const char* name :
         {"google-chrome", "google-chrome-stable", "chromium", "chromium-browser"}) {
      if (auto found = find_on_search_path(name, host)) return *found;
    }
  }
  for (const auto& candidate : chrome_candidates(platform, host)) {
    // The fixed places are tested for existence only, unlike the PATH search, which also wants
    // execute permission.
    if (!candidate.empty() && host.exists(candidate)) return candidate;
  }
  return "";
}

std::string _detect_chrome_path() { return detect_chrome_path(current_platform(), host_view()); }

bool default_headless(Platform platform) { return platform != Platform::kWindows; }

// Depends on its parameters alone and starts nothing. The executable comes first because the spawn
// functions use argv[0] as the path to run.
std::vector<std::string> chrome_arguments(const std::string& executable, std::int64_t port,
                                          const std::string& profile_dir, bool headless,
                                          bool incognito, Platform platform, bool as_root) {
  std::vector<std::string> args = {
      executable,
      "--remote-debugging-port=" + std::to_string(port),
      "--user-data-dir=" + profile_dir,
      "--disable-background-networking",
      "--disable-background-timer-throttling",
      "--disable-client-side-phishing-detection",
      "--disable-default-apps",
      "--disable-popup-blocking",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-sync",
      "--disable-extensions",
      "--disable-features=Translate,BackForwardCache",
      "--disable-component-update",
  };
  if (incognito) args.emplace_back("--incognito");
  if (headless) {
    args.emplace_back("--headless=new");
    if (platform != Platform::kWindows) {
      args.emplace_back("--disable-gpu");
      args.emplace_back("--disable-dev-shm-usage");
      // The renderer sandbox stays on unless Chromium cannot start with it (as root).
      if (as_root) {
        args.emplace_back("--no-sandbox");
        args.emplace_back("--disable-setuid-sandbox");
      }
      args.emplace_back("--disable-software-rasterizer");
      args.emplace_back("--disable-features=VizDisplayCompositor");
    }
  }
  return args;
}

// ChromeProcess

ChromeProcess::~ChromeProcess() {
  // An empty or moved-from handle, or a child already reaped, leaves nothing to do. The poll after
  // it spares the thread when the browser has just ended.
  if (pid_ <= 0 || exit_code_) return;
  if (poll()) return;
  // The browser outlives the handle; reap it whenever it ends.
  std::thread([pid = pid_] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// The source is left with pid -1, so just one handle ever waits for the child.
ChromeProcess::ChromeProcess(ChromeProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      group_leader_(std::exchange(other.group_leader_, false)),
      exit_code_(std::exchange(other.exit_code_, std::nullopt)) {}

ChromeProcess& ChromeProcess::operator=(ChromeProcess&& other) noexcept {
  if (this != &other) {
    // Takes over the present child; its destructor at the end of the block arranges the reaping.
    // The old browser is not stopped by an assignment.
    ChromeProcess old(std::move(*this));
    pid_ = std::exchange(other.pid_, -1);
    group_leader_ = std::exchange(other.group_leader_, false);
    exit_code_ = std::exchange(other.exit_code_, std::nullopt);
  }
  return *this;
}

std::optional<int> ChromeProcess::poll() {
  // The code is kept because a child can be reaped only once; a later waitpid would fail or meet a
  // new child with the same id.
  if (exit_code_ || pid_ <= 0) return exit_code_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) exit_code_ = exit_code_of(status);
  return exit_code_;
}

// No timeout means waiting until the end; a timeout of 0 checks once. The 20 ms sleep can overrun
// the deadline: with 50 ms the last check comes at about 60 ms.
std::optional<int> ChromeProcess::wait(std::optional<std::chrono::milliseconds> timeout) {
  const auto deadline =
      std::chrono::steady_clock::now() + timeout.value_or(std::chrono::milliseconds(0));
  while (!poll()) {
    // An empty handle never gets an exit code, so without this line the loop would not end.
    if (pid_ <= 0) return std::nullopt;
    if (timeout && std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    sleep_for(std::chrono::milliseconds(20));
  }
  return exit_code_;
}

void ChromeProcess::send(int signal) {
  // poll() reaps a child that has ended, so its freed id is not signalled. If it ends right after
  // the poll it is still unreaped, and the signal hits nothing else.
  if (pid_ <= 0 || poll()) return;
  ::kill(pid_, signal);
}

void ChromeProcess::terminate() { send(SIGTERM); }
void ChromeProcess::kill() { send(SIGKILL); }

bool ChromeProcess::stop_group(std::chrono::milliseconds grace, std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return true;
  using Clock = std::chrono::steady_clock;
  const auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
  // Ended, but not reaped yet: while the browser is unreaped its id, which is the group's id,
  // cannot be taken by another process.
  const auto ended = [this] {
    if (exit_code_) return true;
    siginfo_t info{};
    // WNOWAIT leaves the child unreaped. While it runs, waitid also returns 0 but with si_pid
    // still zero, hence the comparison.
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid_;
  };
  // The polite request goes to the browser alone, giving it the grace period to shut down its own
  // helpers.
  if (!ended()) ::kill(pid_, SIGTERM);
  const auto grace_end = Clock::now() + grace;
  while (!ended() && Clock::now() < grace_end) pause();

  // Whatever is left of the browser and its helpers.
  const auto deadline = Clock::now() + timeout;
  bool gone = false;
  for (;;) {
    // Sent again in each round, so a helper forked between two kills is caught by the next. A
    // negative pid addresses the whole group, which exists only when the browser leads it.
    if (group_leader_) {
      ::kill(-pid_, SIGKILL);
    } else if (!ended()) {
      ::kill(pid_, SIGKILL);
    }
    gone = ended() && !(group_leader_ && group_has_live_members(pid_));
    if (gone || Clock::now() >= deadline) break;
    pause();
  }
  // Reaping comes last, since it releases the id that the group signals depended on.
  poll();
  return gone;
}

// start_chrome_cdp

ChromeProcess start_chrome_cdp(const ChromeLaunchOptions& options) {
  // An empty path counts as not given. A path that exists but cannot be executed passes the check
  // below and fails in the spawn as an OSError.
  std::string executable = options.chrome_path.value_or("");
  if (executable.empty()) executable = _detect_chrome_path();
  if (executable.empty() || !entry_exists(executable)) throw FileNotFoundError(kNotFound);

  const std::string profile_dir =
      options.profile_dir
          ? *options.profile_dir
          : join_path(Platform::kOther, current_directory(), {"chrome_cdp_profile"});
  // Owner-only, because a browser profile holds cookies and logins.
  make_dirs(profile_dir, 0700);

  const Platform platform = current_platform();
  const bool headless = options.headless.value_or(default_headless(platform));
  const std::vector<std::string> argv =
      chrome_arguments(executable, options.port, profile_dir, headless, options.incognito, platform,
                       running_as_root());
  // die_with_parent takes precedence over own_group, and spawn_tied always makes a group. The flag
  // must match what the spawn did, as stop_group signals by it. The handle is returned at once,
  // without waiting for the debugging port to answer.
  if (options.die_with_parent) return ChromeProcess(spawn_tied(argv), /*group_leader=*/true);
  return ChromeProcess(spawn(argv, options.own_group), options.own_group);
}

}  // namespace gleanstack::browser
