#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "gleanstack/browser/devtools_starter.h"
#include "gleanstack/core/json.h"
#include "tests/support/chromium.h"
#include "tests/support/paths.h"
#include "tests/support/ports.h"
#include "tests/support/process.h"
#include "tests/support/process_tree.h"
#include "tests/support/temp_dir.h"

namespace gleanstack::browser {
namespace {

int free_port() { return testing::free_loopback_port(); }

// Processes whose command line mentions `marker`.
std::vector<pid_t> processes_mentioning(const std::string& marker) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline =
        gleanstack::testing::read_proc_file((entry.path() / "cmdline").string());
    if (cmdline.find(marker) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

// Waits up to `grace` for the processes whose command line names `marker` to end (asking
// them with SIGTERM first when `terminate_first`), then kills those left.
void stop_processes_mentioning(const std::string& marker, std::chrono::seconds grace,
                               bool terminate_first) {
  if (terminate_first) {
    for (pid_t pid : processes_mentioning(marker)) ::kill(pid, SIGTERM);
  }
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (!processes_mentioning(marker).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (pid_t pid : processes_mentioning(marker)) ::kill(pid, SIGKILL);
}

// Stops the browser and whatever it started, also when the test fails.
class BrowserGuard {
 public:
  BrowserGuard(ChromeProcess& process, std::string profile)
      : process_(process), profile_(std::move(profile)) {}
  ~BrowserGuard() { stop(); }

  void stop() {
    process_.terminate();
    if (!process_.wait(std::chrono::seconds(10))) {
      process_.kill();
      process_.wait(std::chrono::seconds(10));
    }
    stop_processes_mentioning(profile_, std::chrono::seconds(5), /*terminate_first=*/false);
  }

 private:
  ChromeProcess& process_;
  std::string profile_;
};

TEST(StartChromeCdp, RealChromiumAnswersOnTheDebuggingPort) {
  GLEANSTACK_REQUIRE_CHROMIUM();
  // A free port can be taken by a parallel test before the browser binds it: try another.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    gleanstack::testing::TempDir tmp("gleanstack-starter");
    const std::string profile = (tmp / "profile").string();
    // The browser's own temporary files go to a folder that goes with the test.
    gleanstack::testing::TempDir browser_tmp("gst", gleanstack::testing::browser_temp_parent());
    const gleanstack::testing::ScopedEnv tmpdir("TMPDIR", browser_tmp.path().string());
    const int port = free_port();
    ASSERT_GT(port, 0);
    ChromeProcess process = start_chrome_cdp({.port = port,
                                              .profile_dir = profile,
                                              .chrome_path = gleanstack::testing::chromium_path()});
    BrowserGuard guard(process, profile);
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(std::chrono::seconds(1));
    Json version;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline && !process.poll()) {
      if (auto res = client.Get("/json/version"); res && res->status == 200) {
        version = Json::parse(res->body);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!version.is_object() && attempt < 3) continue;
    ASSERT_TRUE(version.is_object()) << "no answer on port " << port;
    EXPECT_TRUE(version.contains("Browser"));
    EXPECT_NE(
        version.value("webSocketDebuggerUrl", "").find("ws://127.0.0.1:" + std::to_string(port)),
        std::string::npos);
    guard.stop();
    EXPECT_TRUE(process.poll().has_value());
    EXPECT_TRUE(processes_mentioning(profile).empty());
    return;
  }
}

// Stops every process whose command line names `marker` (a browser that cli started and left
// running, with its helpers), also when the test fails.
class BrowsersGuard {
 public:
  explicit BrowsersGuard(std::string marker) : marker_(std::move(marker)) {}
  ~BrowsersGuard() { stop(); }

  void stop() {
    stop_processes_mentioning(marker_, std::chrono::seconds(10), /*terminate_first=*/true);
  }

 private:
  std::string marker_;
};

struct CliRun {
  int status = -1;
  std::string out;
  std::string err;
};

CliRun run_cli(const std::vector<std::string>& args) {
  std::ostringstream out;
  std::ostringstream err;
  // As long as a slow machine may need; the command returns as soon as the browser answers.
  const int status = cli(args, out, err, {.start_timeout = std::chrono::seconds(30)});
  return {status, out.str(), err.str()};
}

TEST(Cli, ReportsTheStartOnceItsOwnBrowserAnswers) {
  GLEANSTACK_REQUIRE_CHROMIUM();
  gleanstack::testing::TempDir browser_tmp("gst", gleanstack::testing::browser_temp_parent());
  const gleanstack::testing::ScopedEnv tmpdir("TMPDIR", browser_tmp.path().string());
  // A free port can be taken by a parallel test before the command checks it: try another.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    gleanstack::testing::TempDir tmp("gleanstack-starter");
    const std::string profile = (tmp / "profile").string();
    const int port = free_port();
    BrowsersGuard guard(profile);
    const CliRun run = run_cli({"--port", std::to_string(port), "--profile", profile,
                                "--chrome-path", gleanstack::testing::chromium_path()});
    if (run.status == 1 && run.err.find("已被占用") != std::string::npos && attempt < 3) continue;
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string endpoint = "http://127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(run.out, "Chrome 已启动，调试端口 " + endpoint +
                           "\n"
                           "可测试: curl --noproxy '*' " +
                           endpoint + "/json/version\n");
    EXPECT_EQ(run.err, "");
    // The browser keeps running after the command and answers on the port it named.
    EXPECT_FALSE(processes_mentioning(profile).empty());
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(std::chrono::seconds(2));
    const auto res = client.Get("/json/version");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_TRUE(Json::parse(res->body).contains("Browser"));
    guard.stop();
    EXPECT_TRUE(processes_mentioning(profile).empty());
    return;
  }
}

TEST(Cli, AProfileThatARunningChromiumHoldsIsAFailure) {
  GLEANSTACK_REQUIRE_CHROMIUM();
  gleanstack::testing::Chromium first;
  const std::string profile = first.profile_dir().string();
  gleanstack::testing::TempDir browser_tmp("gst", gleanstack::testing::browser_temp_parent());
  const gleanstack::testing::ScopedEnv tmpdir("TMPDIR", browser_tmp.path().string());
  const int port = free_port();
  // Only the new browser has this switch: the first one shares the profile.
  const std::string marker = "--remote-debugging-port=" + std::to_string(port);
  BrowsersGuard guard(marker);
  const CliRun run = run_cli({"--port", std::to_string(port), "--profile", profile, "--chrome-path",
                              gleanstack::testing::chromium_path()});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "gleanstack-start-chrome: error: Chrome 在 http://127.0.0.1:" + std::to_string(port) +
                " 应答前已退出（退出码 21）：配置目录 " + profile + " 正被另一个 Chrome 使用\n");
  EXPECT_EQ(run.out, "");
  // The new browser is gone; the first one still serves.
  EXPECT_TRUE(processes_mentioning(marker).empty());
  httplib::Client client("127.0.0.1", first.port());
  client.set_connection_timeout(std::chrono::seconds(2));
  const auto res = client.Get("/json/version");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST(Cli, ASignalDuringTheWaitLeavesNoBrowserAndNoInstanceFolder) {
  GLEANSTACK_REQUIRE_CHROMIUM();
  gleanstack::testing::TempDir tmp("gleanstack-starter");
  gleanstack::testing::TempDir browser_tmp("gst", gleanstack::testing::browser_temp_parent());
  const std::string profile = (tmp / "profile").string();
  // Chromium behind a wrapper that moves its debugging server to a port of its own choosing:
  // the command sees no answer on its port and waits (10 s) until the signal.
  const auto wrapper = tmp / "chromium";
  gleanstack::testing::write_file(
      wrapper,
      "#!/bin/sh\n"
      "for a; do shift; case \"$a\" in\n"
      "  --remote-debugging-port=*) set -- \"$@\" --remote-debugging-port=0 ;;\n"
      "  *) set -- \"$@\" \"$a\" ;;\n"
      "esac; done\n"
      "exec '" +
          gleanstack::testing::chromium_path() + "' \"$@\"\n");
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  BrowsersGuard guard(profile);
  const auto log = tmp / "log.txt";
  gleanstack::testing::ChildProcess command(
      {(gleanstack::testing::build_dir() / "bin" / "gleanstack-start-chrome").string(), "--port",
       std::to_string(free_port()), "--profile", profile, "--chrome-path", wrapper.string()},
      log.string(), {"TMPDIR=" + browser_tmp.path().string()});
  // Chromium links its profile to its instance folder early in its start.
  const auto instance_link = std::filesystem::path(profile) / "SingletonSocket";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!std::filesystem::is_symlink(instance_link) && command.running() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto browser = gleanstack::testing::descendants(command.pid());
  ASSERT_TRUE(std::filesystem::is_symlink(instance_link)) << gleanstack::testing::read_file(log);
  ASSERT_TRUE(command.running()) << gleanstack::testing::read_file(log);
  const auto instance_folder = std::filesystem::read_symlink(instance_link).parent_path();
  ASSERT_EQ(instance_folder.parent_path(), browser_tmp.path());

  ::kill(command.pid(), SIGTERM);
  EXPECT_EQ(command.wait_exit(std::chrono::seconds(30)), 128 + SIGTERM);
  // Chromium's own messages come before, on the same output.
  const std::string output = gleanstack::testing::read_file(log);
  EXPECT_TRUE(output.ends_with("gleanstack-start-chrome: 收到 SIGTERM，已关闭启动的 Chrome\n"))
      << output;
  EXPECT_TRUE(gleanstack::testing::all_gone(browser));
  EXPECT_TRUE(processes_mentioning(profile).empty());
  EXPECT_FALSE(std::filesystem::exists(instance_folder));
}

}  // namespace
}  // namespace gleanstack::browser
