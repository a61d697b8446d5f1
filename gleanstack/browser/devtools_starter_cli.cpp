// The command line gleanstack-start-chrome.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gleanstack/browser/devtools_starter.h"
#include "gleanstack/browser/process_table.h"
#include "gleanstack/core/errors.h"
#include "gleanstack/core/interrupt.h"
#include "gleanstack/core/json.h"
#include "gleanstack/core/text.h"
#include "gleanstack/core/values.h"

namespace gleanstack::browser {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kProgram = "gleanstack-start-chrome";

// Chromium's exit code when another browser holds the profile directory.
constexpr int kProfileInUse = 21;

constexpr const char* kUsage =
    "usage: gleanstack-start-chrome [-h] [--port PORT] [--profile PROFILE]\n"
    "                               [--headless] [--no-headless] [--incognito]\n"
    "                               [--chrome-path CHROME_PATH]\n";

std::string help_text(const std::string& default_profile) {
  return "\n"
         "Start Chrome with CDP remote debugging\n"
         "\n"
         "options:\n"
         "  -h, --help            show this help message and exit\n"
         "  --port PORT           Remote debugging port (default: 9222)\n"
         "  --profile PROFILE     User data dir (default: " +
         default_profile +
         ")\n"
         "  --headless            Use headless mode (default, except on Windows)\n"
         "  --no-headless         Force non-headless mode (default on Windows)\n"
         "  --incognito           Use incognito mode\n"
         "  --chrome-path CHROME_PATH\n"
         "                        Explicit Chrome path\n";
}

// A command line that cannot be used; the text follows "error: ".
struct UsageError {
  std::string message;
};

struct CliArguments {
  std::int64_t port = 9222;
  std::string profile;
  std::string default_profile;  // computed when parsing starts, for the help
  bool headless = false;
  bool no_headless = false;
  bool incognito = false;
  std::string chrome_path;
  bool help = false;
};

// "-5" and "-.5" are values, not options.
bool looks_like_negative_number(const std::string& arg) {
  if (arg.size() < 2 || arg[0] != '-') return false;
  bool digit = false;
  for (std::size_t i = 1; i < arg.size(); ++i) {
    if (arg[i] >= '0' && arg[i] <= '9') {
      digit = true;
    } else if (arg[i] != '.') {
      return false;
    }
  }
  return digit;
}

CliArguments parse_arguments(const std::vector<std::string>& args) {
  CliArguments parsed;
  parsed.default_profile =
      join_path(Platform::kOther, std::filesystem::current_path().string(), {"chrome_cdp_profile"});
  parsed.profile = parsed.default_profile;
  std::vector<std::string> unrecognized;
  bool options_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (options_ended || arg.size() < 2 || arg[0] != '-' || looks_like_negative_number(arg)) {
      unrecognized.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    std::string name = arg;
    std::optional<std::string> inline_value;
    if (const auto eq = arg.find('='); eq != std::string::npos && arg.rfind("--", 0) == 0) {
      name = arg.substr(0, eq);
      inline_value = arg.substr(eq + 1);
    }
    const auto value = [&]() -> std::string {
      if (inline_value) return *inline_value;
      if (i + 1 < args.size() && (args[i + 1].empty() || args[i + 1][0] != '-' ||
                                  looks_like_negative_number(args[i + 1]))) {
        return args[++i];
      }
      throw UsageError{"argument " + name + ": expected one argument"};
    };
    const auto flag = [&](bool& target) {
      if (inline_value)
        throw UsageError{"argument " + name + ": ignored explicit argument " +
                         repr_form(Json(*inline_value))};
      target = true;
    };
    if (name == "-h" || name == "--help") {
      flag(parsed.help);
      return parsed;
    } else if (name == "--port") {
      const std::string text = value();
      try {
        parsed.port = to_int(Json(text));
      } catch (const std::exception&) {
        throw UsageError{"argument --port: invalid int value: " + repr_form(Json(text))};
      }
    } else if (name == "--profile") {
      parsed.profile = value();
    } else if (name == "--chrome-path") {
      parsed.chrome_path = value();
    } else if (name == "--headless") {
      flag(parsed.headless);
    } else if (name == "--no-headless") {
      flag(parsed.no_headless);
    } else if (name == "--incognito") {
      flag(parsed.incognito);
    } else {
      unrecognized.push_back(arg);
    }
  }
  if (!unrecognized.empty()) {
    std::string list;
    for (const auto& u : unrecognized) list += (list.empty() ? "" : " ") + u;
    throw UsageError{"unrecognized arguments: " + list};
  }
  return parsed;
}

// A socket descriptor, closed with the object.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

sockaddr_in loopback_address(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  return addr;
}

// Why the browser could not serve on 127.0.0.1:port, or nullopt when the port is free. The
// test binds the way the browser does (with SO_REUSEADDR), so it fails where the browser's
// bind would.
std::optional<std::string> port_problem(std::int64_t port) {
  const std::string p = std::to_string(port);
  if (port < 1 || port > 65535) return "端口 " + p + " 无效：须在 1 到 65535 之间，未启动 Chrome";
  const Socket probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (probe.get() < 0) return "无法检查端口 " + p + "：" + std::strerror(errno);
  const int on = 1;
  ::setsockopt(probe.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in addr = loopback_address(static_cast<int>(port));
  if (::bind(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    return std::nullopt;
  }
  if (errno == EADDRINUSE) {
    return "端口 " + p + " 已被占用：127.0.0.1:" + p +
           " 上已有程序在监听，未启动 Chrome。请用 --port 换一个端口";
  }
  return "端口 " + p + " 不可用：" + std::strerror(errno) + "，未启动 Chrome";
}

// The socket inodes listening where a connection to 127.0.0.1:port arrives: 127.0.0.1 or
// 0.0.0.0 over IPv4, :: or ::ffff:127.0.0.1 over IPv6.
std::set<std::string> loopback_listeners(int port) {
  std::set<std::string> inodes;
  const auto scan = [&](const char* table, auto&& address_matches) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
      // "sl local remote state tx:rx tr:when retransmits uid timeout inode ..."
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode)) {
        continue;
      }
      const auto colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;  // 0A: listening
      if (std::stoul(local.substr(colon + 1), nullptr, 16) != static_cast<unsigned long>(port)) {
        continue;
      }
      if (address_matches(local.substr(0, colon))) inodes.insert(inode);
    }
  };
  // Each 32-bit word of an address is written in hexadecimal as the host reads it from memory.
  const auto word = [](const std::string& hex, std::size_t index) {
    return static_cast<std::uint32_t>(std::stoul(hex.substr(index * 8, 8), nullptr, 16));
  };
  scan("/proc/net/tcp", [&](const std::string& hex) {
    if (hex.size() != 8) return false;
    const std::uint32_t a = word(hex, 0);
    return a == htonl(INADDR_LOOPBACK) || a == htonl(INADDR_ANY);
  });
  scan("/proc/net/tcp6", [&](const std::string& hex) {
    if (hex.size() != 32 || word(hex, 0) != 0 || word(hex, 1) != 0) return false;
    const std::uint32_t w2 = word(hex, 2);
    const std::uint32_t w3 = word(hex, 3);
    return (w2 == 0 && w3 == 0) || (w2 == htonl(0xffff) && w3 == htonl(INADDR_LOOPBACK));
  });
  return inodes;
}

// `root` and every process below it.
std::vector<pid_t> process_tree(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  for (const ProcessEntry& p : process_table()) children.emplace(p.parent, p.pid);
  std::vector<pid_t> tree = {root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    const auto [first, last] = children.equal_range(tree[i]);
    for (auto it = first; it != last; ++it) tree.push_back(it->second);
  }
  return tree;
}

// The socket inodes that `root` and the processes below it hold open.
std::set<std::string> sockets_of(pid_t root) {
  std::set<std::string> inodes;
  for (const pid_t pid : process_tree(root)) {
    std::error_code ec;
    const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(fds, ec)) {
      std::error_code link_ec;
      const std::string target = std::filesystem::read_symlink(entry.path(), link_ec).string();
      // "socket:[12345]"
      if (!link_ec && target.starts_with("socket:[") && target.ends_with(']')) {
        inodes.insert(target.substr(8, target.size() - 9));
      }
    }
  }
  return inodes;
}

enum class Listener { kNone, kOurs, kForeign };

// Who answers a connection to 127.0.0.1:port: nobody yet, the browser `pid` (or a process it
// started), or some other program.
Listener loopback_listener(int port, pid_t pid) {
  const std::set<std::string> listening = loopback_listeners(port);
  if (listening.empty()) return Listener::kNone;
  const std::set<std::string> ours = sockets_of(pid);
  for (const auto& inode : listening) {
    if (!ours.count(inode)) return Listener::kForeign;
  }
  return Listener::kOurs;
}

// Waits until `fd` is ready for `events`; false at `deadline` or once `wake_fd` is readable.
bool wait_ready(int fd, short events, Clock::time_point deadline, int wake_fd) {
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    const int n = ::poll(p, 2, static_cast<int>(left));
    if (n > 0) return (p[1].revents & POLLIN) == 0;
    if (n < 0 && errno != EINTR) return false;
  }
}

// Sleeps for `duration`, less once `wake_fd` is readable; an interrupt throws Interrupted as
// in sleep_for.
void idle(milliseconds duration, int wake_fd) {
  const auto deadline = Clock::now() + duration;
  for (;;) {
    check_interrupt();
    const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return;
    pollfd p[2] = {{wake_fd, POLLIN, 0}, {interrupt_fd(), POLLIN, 0}};
    const int n = ::poll(p, 2, static_cast<int>(left));
    if (n < 0 && errno != EINTR) return;
    if ((p[0].revents & POLLIN) != 0) return;
    if ((p[1].revents & POLLIN) != 0) take_interrupt_wakeup();
  }
}

// True when GET /json/version on 127.0.0.1:port answers 200 with a JSON object within
// `timeout`; false at once when `wake_fd` becomes readable. Straight to the socket: a proxy set
// in the environment must not answer instead.
bool version_answers(int port, milliseconds timeout, int wake_fd) {
  const auto deadline = Clock::now() + timeout;
  const Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (s.get() < 0) return false;
  const sockaddr_in addr = loopback_address(port);
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS || !wait_ready(s.get(), POLLOUT, deadline, wake_fd)) return false;
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) return false;
  }
  const std::string request =
      "GET /json/version HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nConnection: close\r\n\r\n";
  for (std::size_t sent = 0; sent < request.size();) {
    if (!wait_ready(s.get(), POLLOUT, deadline, wake_fd)) return false;
    const ssize_t n = ::send(s.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    if (n > 0) sent += static_cast<std::size_t>(n);
  }
  // The server may keep the connection open: read the head, then Content-Length bytes.
  constexpr std::size_t kMaxAnswer = 1 << 16;
  std::string answer;
  std::optional<std::size_t> body_start;
  std::optional<std::size_t> body_length;
  for (;;) {
    if (!body_start) {
      if (const auto end = answer.find("\r\n\r\n"); end != std::string::npos) {
        body_start = end + 4;
        std::istringstream head(answer.substr(0, end));
        std::string line;
        std::getline(head, line);
        // "HTTP/1.1 200 OK"
        if (!line.starts_with("HTTP/1.") || line.size() < 12 || line.compare(8, 4, " 200") != 0 ||
            (line.size() > 12 && line[12] != ' ' && line[12] != '\r')) {
          return false;
        }
        while (std::getline(head, line)) {
          const auto colon = line.find(':');
          if (colon == std::string::npos ||
              ascii_lower(strip(line.substr(0, colon))) != "content-length") {
            continue;
          }
          try {
            body_length = std::stoul(strip(line.substr(colon + 1)));
          } catch (const std::exception&) {
            return false;
          }
        }
      }
    }
    if (body_start && body_length && answer.size() >= *body_start + *body_length) break;
    if (answer.size() > kMaxAnswer || !wait_ready(s.get(), POLLIN, deadline, wake_fd)) {
      return false;
    }
    char buffer[4096];
    const ssize_t n = ::recv(s.get(), buffer, sizeof buffer, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return false;
    }
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  if (!body_start) return false;
  const std::optional<Json> version = try_parse_json(
      std::string_view(answer).substr(*body_start, body_length.value_or(kMaxAnswer)));
  return version && version->is_object();
}

// "10", "0.25": a wait in seconds, for messages.
std::string seconds_text(milliseconds wait) {
  std::string text = std::to_string(wait.count() / 1000);
  if (const auto rest = wait.count() % 1000; rest != 0) {
    std::string fraction = std::to_string(1000 + rest).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  return text;
}

// The first of SIGINT, SIGTERM and SIGHUP since the wait began (0: none), and the write end of
// the pipe that wakes the wait. The handler touches nothing else.
std::atomic<int> g_stop_signal{0};
std::atomic<int> g_stop_wake{-1};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void on_stop_signal(int signal) {
  const int saved_errno = errno;
  int none = 0;
  g_stop_signal.compare_exchange_strong(none, signal);
  if (const int fd = g_stop_wake.load(); fd >= 0) {
    const char byte = 1;
    [[maybe_unused]] const auto n = ::write(fd, &byte, 1);
  }
  errno = saved_errno;
}

// While it lives, SIGINT, SIGTERM and SIGHUP do not end the process but are recorded and make
// wake_fd() readable; one the process ignores stays ignored. Afterwards the previous handling
// is back, and a signal that arrived but was not taken is raised again.
class StopSignals {
 public:
  StopSignals() {
    // The pipe lives as long as the process: a late handler never writes to a closed one.
    static const int read_end = [] {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
      g_stop_wake.store(fds[1]);
      return fds[0];
    }();
    wake_fd_ = read_end;
    char buffer[64];
    while (wake_fd_ >= 0 && ::read(wake_fd_, buffer, sizeof buffer) > 0) {
    }
    g_stop_signal.store(0);
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
      struct sigaction& old = previous_[i];
      if (::sigaction(kSignals[i], nullptr, &old) != 0) continue;
      if ((old.sa_flags & SA_SIGINFO) == 0 && old.sa_handler == SIG_IGN) continue;
      installed_[i] = ::sigaction(kSignals[i], &action, nullptr) == 0;
    }
  }
  ~StopSignals() {
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
      if (installed_[i]) ::sigaction(kSignals[i], &previous_[i], nullptr);
    }
    const int late = g_stop_signal.exchange(0);
    if (late != 0 && !taken_) ::raise(late);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  int wake_fd() const { return wake_fd_; }
  bool arrived() const { return g_stop_signal.load() != 0; }
  // The signal that arrived (0: none); it is then handled here and not raised again.
  int take() {
    const int signal = g_stop_signal.load();
    taken_ = signal != 0;
    return signal;
  }

 private:
  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
  int wake_fd_ = -1;
  struct sigaction previous_[std::size(kSignals)]{};
  bool installed_[std::size(kSignals)] = {};
  bool taken_ = false;
};

std::string signal_name(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "信号 " + std::to_string(signal);
  }
}

// Chromium keeps the socket of its profile's single instance in a folder of its own in the
// temporary folder ("org.chromium.Chromium.XXXXXX", named by the profile's SingletonSocket
// link) and leaves that folder behind when it is killed or terminated. Removes it when the
// profile's SingletonLock ("<host>-<pid>") names one of `pids` on this host, so the folder is
// that browser's: the socket and the cookie link, then the folder if nothing else is in it.
void remove_singleton_folder(const std::string& profile, const std::set<pid_t>& pids) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const std::string lock = fs::read_symlink(fs::path(profile) / "SingletonLock", ec).string();
  const auto dash = lock.rfind('-');
  if (ec || dash == std::string::npos) return;
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || lock.compare(0, dash, host) != 0) return;
  pid_t pid = 0;
  const char* digits = lock.data() + dash + 1;
  const auto [end, error] = std::from_chars(digits, lock.data() + lock.size(), pid);
  if (error != std::errc() || end != lock.data() + lock.size() || !pids.count(pid)) return;

  const fs::path socket = fs::read_symlink(fs::path(profile) / "SingletonSocket", ec);
  if (ec || !socket.is_absolute() || socket.filename() != "SingletonSocket") return;
  const fs::path folder = socket.parent_path();
  ::unlink(socket.c_str());
  ::unlink((folder / "SingletonCookie").c_str());
  ::rmdir(folder.c_str());
}

// Ends the browser and its process group unless it has ended by itself, then removes what it
// left in the temporary folder.
void stop_browser(ChromeProcess& browser, const std::string& profile) {
  std::set<pid_t> pids = {browser.pid()};
  bool gone = true;
  if (!browser.poll()) {
    // Whichever of them holds the profile's lock.
    for (const ProcessEntry& p : process_table()) {
      if (p.group == browser.pid()) pids.insert(p.pid);
    }
    gone = browser.stop_group();
  }
  if (gone) remove_singleton_folder(profile, pids);
}

// Waits until `browser` serves its debugging endpoint on 127.0.0.1:port; the reason when it
// ends first, another program answers there, or `timeout` runs out. Returns nullopt early once
// one of `signals` arrives.
std::optional<std::string> await_endpoint(ChromeProcess& browser, int port,
                                          const std::string& profile, milliseconds timeout,
                                          const StopSignals& signals) {
  constexpr milliseconds kPause{100};
  constexpr milliseconds kRequestTimeout{2000};
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(port);
  const auto deadline = Clock::now() + timeout;
  const auto ended = [&]() -> std::optional<std::string> {
    const std::optional<int> code = browser.poll();
    if (!code) return std::nullopt;
    std::string reason =
        "Chrome 在 " + endpoint + " 应答前已退出（退出码 " + std::to_string(*code) + "）";
    if (*code == kProfileInUse) reason += "：配置目录 " + profile + " 正被另一个 Chrome 使用";
    return reason;
  };
  for (;;) {
    if (signals.arrived()) return std::nullopt;
    if (auto reason = ended()) return reason;
    const Listener listener = loopback_listener(port, browser.pid());
    if (listener == Listener::kForeign) {
      return "端口 " + std::to_string(port) + " 已被另一个程序占用，Chrome 无法使用它";
    }
    if (listener == Listener::kOurs &&
        version_answers(port, std::min(kRequestTimeout, timeout), signals.wake_fd())) {
      // The answer came through our browser's socket; it must still run.
      return ended();
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      return "Chrome 未在 " + seconds_text(timeout) + " 秒内于 " + endpoint + " 应答";
    }
    idle(std::min(kPause, std::chrono::ceil<milliseconds>(deadline - now)), signals.wake_fd());
  }
}

}  // namespace

int cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        const CliOptions& options) {
  CliArguments parsed;
  try {
    parsed = parse_arguments(args);
  } catch (const UsageError& e) {
    err << kUsage << kProgram << ": error: " << e.message << "\n";
    return 2;
  }
  if (parsed.help) {
    out << kUsage << help_text(parsed.default_profile);
    return 0;
  }

  std::optional<bool> headless;
  if (parsed.headless && parsed.no_headless) {
    err << "同时指定了 --headless 和 --no-headless，使用非头模式" << std::endl;
    headless = false;
  } else if (parsed.headless) {
    headless = true;
  } else if (parsed.no_headless) {
    headless = false;
  }

  // The endpoint can only be our browser's if nothing served on the port before the start.
  if (auto problem = port_problem(parsed.port)) {
    err << kProgram << ": error: " << *problem << std::endl;
    return 1;
  }
  StopSignals signals;
  ChromeProcess browser = start_chrome_cdp({
      .port = parsed.port,
      .profile_dir = parsed.profile,
      .headless = headless,
      .incognito = parsed.incognito,
      .chrome_path = parsed.chrome_path.empty() ? std::nullopt
                                                : std::optional<std::string>(parsed.chrome_path),
      .own_group = true,
  });
  const int port = static_cast<int>(parsed.port);
  std::optional<std::string> failure;
  try {
    failure = await_endpoint(browser, port, parsed.profile, options.start_timeout, signals);
  } catch (...) {
    stop_browser(browser, parsed.profile);  // an interrupt or error leaves no browser behind either
    throw;
  }
  if (const int signal = signals.take()) {
    stop_browser(browser, parsed.profile);
    err << kProgram << ": 收到 " << signal_name(signal) << "，已关闭启动的 Chrome" << std::endl;
    return 128 + signal;
  }
  if (failure) {
    if (!browser.poll()) *failure += "，已关闭启动的 Chrome";
    stop_browser(browser, parsed.profile);
    err << kProgram << ": error: " << *failure << std::endl;
    return 1;
  }
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(port);
  out << "Chrome 已启动，调试端口 " << endpoint << "\n";
  out << "可测试: curl --noproxy '*' " << endpoint << "/json/version" << std::endl;
  return 0;
}

}  // namespace gleanstack::browser
