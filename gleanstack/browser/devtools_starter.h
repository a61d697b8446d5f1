// Starts a Chrome or Chromium browser with its DevTools remote-debugging port open and a
// profile directory of its own, and the command line gleanstack-start-chrome over it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace gleanstack::browser {

// The three kinds of system the browser search and the defaults tell apart.
enum class Platform { kWindows, kMacOS, kOther };

// The platform of a platform identifier: "win..." is Windows, "darwin" macOS, all else other.
Platform platform_from_identifier(const std::string& identifier);
// The platform this program runs on.
Platform current_platform();

// What the browser search reads of the system; the host's own view is host_view().
struct HostView {
  // An environment variable; nullopt when unset.
  std::function<std::optional<std::string>(const std::string&)> getenv;
  // The user's home directory.
  std::string home;
  // True when a file-system entry exists at the path (any kind).
  std::function<bool(const std::string&)> exists;
  // True when the path is an executable file that is not a directory (executable search).
  std::function<bool(const std::string&)> is_executable;
};

// The running process's environment, home directory and file system.
HostView host_view();

// Joins path parts with the platform's separator ("\" on Windows, "/" elsewhere).
std::string join_path(Platform platform, const std::string& base,
                      const std::vector<std::string>& parts);

// Looks `name` up on the executable search path given by the PATH variable (a default search
// path when unset, no search when empty); the first hit as "<dir>/<name>", else nullopt.
std::optional<std::string> find_on_search_path(const std::string& name, const HostView& host);

// The fixed candidate paths of a platform, in search order.
std::vector<std::string> chrome_candidates(Platform platform, const HostView& host);

// The browser executable for `platform` as seen through `host`: on the third kind of system
// the first of google-chrome, google-chrome-stable, chromium, chromium-browser on the search
// path, then the first fixed candidate that exists. "" when none is found.
std::string detect_chrome_path(Platform platform, const HostView& host);
// The same for the running system.
std::string _detect_chrome_path();

// The headless default: false on Windows, true elsewhere.
bool default_headless(Platform platform);

// The browser's command line (executable first). `as_root` adds the sandbox switches that
// Chromium needs to start at all as the superuser to a headless run outside Windows.
std::vector<std::string> chrome_arguments(const std::string& executable, std::int64_t port,
                                          const std::string& profile_dir, bool headless,
                                          bool incognito, Platform platform, bool as_root);

// A started browser process. Going out of scope leaves the browser running (an unfinished
// child is then reaped in the background once it ends).
class ChromeProcess {
 public:
  // `group_leader`: the process leads a process group of its own (see stop_group).
  explicit ChromeProcess(pid_t pid, bool group_leader = false)
      : pid_(pid), group_leader_(group_leader) {}
  ~ChromeProcess();
  ChromeProcess(ChromeProcess&& other) noexcept;
  ChromeProcess& operator=(ChromeProcess&& other) noexcept;
  ChromeProcess(const ChromeProcess&) = delete;
  ChromeProcess& operator=(const ChromeProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The exit code once the process has ended (128 + signal number for a signal), else nullopt.
  std::optional<int> poll();
  // Waits for the end (at most `timeout` when given); the exit code, or nullopt on time-out.
  std::optional<int> wait(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // Sends SIGTERM, or SIGKILL; nothing once the process has been reaped.
  void terminate();
  void kill();

  // Ends the browser and, for a group leader, every process of its group: SIGTERM, SIGKILL to
  // the group once the browser has ended or `grace` has passed, then a wait (at most
  // `timeout`) until no process of the group runs any more. True when they are all gone.
  // Never interrupted, so it can run while an interrupt unwinds the caller.
  bool stop_group(std::chrono::milliseconds grace = std::chrono::seconds(5),
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  void send(int signal);

  pid_t pid_ = -1;
  bool group_leader_ = false;
  std::optional<int> exit_code_;
};

// Options of start_chrome_cdp.
struct ChromeLaunchOptions {
  std::int64_t port = 9222;
  // The user-data directory; nullopt gives "<current directory>/chrome_cdp_profile".
  std::optional<std::string> profile_dir;
  // nullopt gives the platform default.
  std::optional<bool> headless;
  bool incognito = false;
  // nullopt or "" searches for the browser.
  std::optional<std::string> chrome_path;
  // Ties the browser to the caller: it leads a process group of its own (for stop_group) and
  // gets SIGKILL when the thread that started it ends, the whole process included. For hosts
  // that own the browser; start it from a thread that lives as long as the browser should.
  bool die_with_parent = false;
  // The browser leads a process group of its own, so that stop_group also ends its helpers;
  // unlike die_with_parent it outlives the caller.
  bool own_group = false;
};

// Starts the browser without a shell and returns at once. Raises FileNotFoundError when no
// browser executable exists, OSError when the profile directory cannot be created (mode 0700)
// or the process cannot be started.
ChromeProcess start_chrome_cdp(const ChromeLaunchOptions& options = {});

// Options of cli beyond its command line.
struct CliOptions {
  // How long the command waits for its browser's debugging endpoint to answer.
  std::chrono::milliseconds start_timeout{10000};
};

// The command line gleanstack-start-chrome: `args` without the program name, output to `out`
// and `err`. Refuses a port on which something serves already, starts the browser in a process
// group of its own, and waits until that browser answers on http://127.0.0.1:PORT. Returns 0
// once it answers or the help is shown, 1 with the reason on `err` when the port is taken or
// the browser ends or does not answer in time (a browser still running is then stopped), 2
// after a usage error; errors of the start itself pass to the caller. A failure also removes
// the folder that the browser made in the temporary folder for its profile.
// From the start until the two lines are printed, SIGINT, SIGTERM and SIGHUP (those the
// process does not ignore) stop the browser's process group instead of ending the process:
// cli then returns 128 + the signal number with a line on `err`. A signal that arrives after
// the two lines is raised again once the process's own handling is back. One call at a time.
int cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        const CliOptions& options = {});

}  // namespace gleanstack::browser
