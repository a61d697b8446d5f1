/*
 * Checks how a Chrome with remote debugging is found, started, tied to its starter and stopped,
 * and how the command-line front end reports each outcome. Shell scripts stand in for the browser:
 * they record the arguments they receive, and the tests compare that record with an expected list
 * built from shared helpers. Pure functions such as the argument builder and the path detection
 * are instead fed an invented platform and host. Later tests run the command in this process or as
 * the built program, with real sockets, signals and process trees. Working directory, environment
 * variables and processes are shared by the whole test process, so scoped objects restore them,
 * and snapshots of descendants show what a run left behind.
 */
#include "gleanstack/browser/devtools_starter.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "gleanstack/core/errors.h"
#include "tests/support/paths.h"
#include "tests/support/ports.h"
#include "tests/support/process.h"
#include "tests/support/process_tree.h"
#include "tests/support/temp_dir.h"

namespace gleanstack::browser {
namespace {

using ::gleanstack::testing::TempDir;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using Args = std::vector<std::string>;

// The flags expected in every start, whatever the platform or mode. The tests compare element by
// element, so the order here is part of what is checked.
const Args kCommon = {"--disable-background-networking",
                      "--disable-background-timer-throttling",
                      "--disable-client-side-phishing-detection",
                      "--disable-default-apps",
                      "--disable-popup-blocking",
                      "--no-first-run",
                      "--no-default-browser-check",
                      "--disable-sync",
                      "--disable-extensions",
                      "--disable-features=Translate,BackForwardCache",
                      "--disable-component-update"};

// Root counts by real or by effective user id. Tests that really start a browser derive their
// expectation from this, so they hold for both kinds of user.
bool as_root() { return ::getuid() == 0 || ::geteuid() == 0; }

// The flags of a headless run outside Windows.
Args headless_extras(bool root) {
  // The order matters: without root the result is these two flags followed by the two at the end,
  // four in total. With root the two sandbox flags stand between the pairs, which makes six.
  Args extras = {"--disable-gpu", "--disable-dev-shm-usage"};
  if (root) extras.insert(extras.end(), {"--no-sandbox", "--disable-setuid-sandbox"});
  extras.insert(extras.end(),
                {"--disable-software-rasterizer", "--disable-features=VizDisplayCompositor"});
  return extras;
}

// Builds the whole argv in the order the starter must produce: executable, port, profile, the
// eleven common flags, then `tail`. The profile therefore sits at index 2, which the tests that
// look at a single argument rely on.
Args expected_args(const std::string& exe, int port, const std::string& profile, Args tail) {
  Args args = {exe, "--remote-debugging-port=" + std::to_string(port),
               "--user-data-dir=" + profile};
  args.insert(args.end(), kCommon.begin(), kCommon.end());
  args.insert(args.end(), tail.begin(), tail.end());
  return args;
}

// Takes the left side by value, so the caller's list stays as it was. It lets a test write the
// mode flags and headless_extras() as one expression in argv order.
Args operator+(Args a, const Args& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A stand-in browser: a script that writes its argv, one per line, to <dir>/args.txt, then
// runs `then` (by default it ends at once with status 0).
class FakeBrowser {
 public:
  // `then` is shell text appended after the recording step, so whatever it does, even an exit or
  // exec, happens once the record is complete.
  explicit FakeBrowser(const std::filesystem::path& dir, const std::string& name = "fake-chrome",
                       const std::string& then = "")
      : path_(dir / name), record_(dir / "args.txt") {
    std::filesystem::create_directories(dir);
    // The arguments go to a .tmp file that is then renamed within the same directory, so args.txt
    // appears in one step and a polling reader cannot see half a list. mv is called by its full
    // path because some tests reduce PATH to the directory of this script; printf is a shell
    // builtin there.
    gleanstack::testing::write_file(
        path_, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + record_.string() + ".tmp'\n" +
                   "/bin/mv '" + record_.string() + ".tmp' '" + record_.string() + "'\n" + then);
    // The kernel needs the execute bit to start the script, and /bin/sh needs the read bit to load
    // it.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
  }
  std::string path() const { return path_.string(); }
  bool ran() const { return std::filesystem::exists(record_); }

  // The recorded argv, once the script has run (waits up to 10 s).
  Args recorded() const {
    // Polls for the renamed file. A steady clock keeps the limit right even if the system time is
    // changed during the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ran() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Args lines;
    std::istringstream in(gleanstack::testing::read_file(record_));
    // One line is one argument, which works as long as no argument holds a newline. Element 0 is
    // the script's own path, taken from $0.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  std::filesystem::path path_;
  std::filesystem::path record_;
};

// Sets the working directory (and optionally an environment variable) until destruction.
class ScopedHost {
 public:
  // The old directory is read in the initialiser, before the body changes it. Both are properties
  // of the process, so code running in other threads sees the change too.
  explicit ScopedHost(const std::filesystem::path& cwd) : cwd_(std::filesystem::current_path()) {
    std::filesystem::current_path(cwd);
  }
  // The tests declare this object after their TempDir, so it is destroyed first and the process
  // has left the temporary directory before TempDir's destructor runs.
  ~ScopedHost() {
    std::filesystem::current_path(cwd_);
    for (const auto& [name, value] : saved_) {
      // A variable that did not exist before is removed again rather than set to an empty string,
      // since the two can mean different things to the code that reads it.
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void setenv(const std::string& name, const std::string& value) {
    // Only the first call for a name saves the old value. Setting PATH twice would otherwise save
    // the test's own first value and restore that.
    if (!saved_.count(name)) {
      // The text is copied into a string at once, because the pointer from getenv may become
      // invalid with the setenv below.
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::filesystem::path cwd_;
  // Value before the first change, by variable name; nullopt records that the variable was unset.
  std::map<std::string, std::optional<std::string>> saved_;
};

// Runs a start from end to end with most options given and headless left to its default, then
// checks the exit status, the exact argv and the profile directory.
TEST(StartChromeCdp, StartsTheExecutableWithTheFullArgumentList) {
  TempDir tmp;
  FakeBrowser fake(tmp / "bin");
  // Neither a nor b exists yet, so the start has to create the whole chain of parents.
  const std::string profile = (tmp / "a" / "b" / "profile").string();
  ChromeProcess process = start_chrome_cdp(
      {.port = 9333, .profile_dir = profile, .incognito = true, .chrome_path = fake.path()});
  EXPECT_GT(process.pid(), 0);
  EXPECT_EQ(process.wait(std::chrono::seconds(10)), 0);
  // Asking again after wait() must still give the status, although the process has already been
  // reaped.
  EXPECT_EQ(process.poll(), 0);

  const Args args = fake.recorded();
  EXPECT_THAT(args, ElementsAreArray(expected_args(
                        fake.path(), 9333, profile,
                        Args{"--incognito", "--headless=new"} + headless_extras(as_root()))));
  // Uses stat() directly to get at the raw permission bits.
  struct stat st {};
  ASSERT_EQ(::stat(profile.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // 077 selects the group and other bits. Mode 0700 gives 0 and passes, while 0755 would leave 055
  // and fail.
  EXPECT_EQ(st.st_mode & 077, 0u) << "the profile holds cookies: owner only";
}

TEST(StartChromeCdp, HeadlessFalseAddsNoHeadlessFlags) {
  TempDir tmp;
  FakeBrowser fake(tmp / "bin");
  const std::string profile = (tmp / "p").string();
  std::filesystem::create_directory(profile);  // an existing directory is no error
  auto process = start_chrome_cdp(
      {.port = 1, .profile_dir = profile, .headless = false, .chrome_path = fake.path()});
  EXPECT_EQ(process.wait(std::chrono::seconds(10)), 0);
  // With headless off the tail is empty: neither --headless=new nor the extras that go with it may
  // appear, even when the test runs as root.
  EXPECT_THAT(fake.recorded(), ElementsAreArray(expected_args(fake.path(), 1, profile, {})));
}

TEST(StartChromeCdp, RelativeAndDefaultProfileDirectories) {
  TempDir tmp;
  FakeBrowser fake(tmp / "bin");
  // Moves into the temporary directory, so that both the relative path and the default one are
  // created there and not where the tests were launched.
  ScopedHost host(tmp.path());
  {
    auto process = start_chrome_cdp(
        {.profile_dir = "rel/prof", .headless = false, .chrome_path = fake.path()});
    EXPECT_EQ(process.wait(std::chrono::seconds(10)), 0);
    EXPECT_TRUE(std::filesystem::is_directory(tmp / "rel" / "prof"));
    // A relative profile is passed on just as it was written; only the directory on disk is
    // resolved against the working directory.
    EXPECT_EQ(fake.recorded().at(2), "--user-data-dir=rel/prof");
  }
  // Without this, recorded() would find the first run's file at once and return its arguments for
  // the second run.
  std::filesystem::remove(tmp / "bin" / "args.txt");
  {
    auto process = start_chrome_cdp({.headless = false, .chrome_path = fake.path()});
    EXPECT_EQ(process.wait(std::chrono::seconds(10)), 0);
    // Reads the directory back from the system instead of using tmp, because the two spellings may
    // differ when the temporary path goes through a symbolic link.
    const std::string cwd = std::filesystem::current_path().string();
    EXPECT_TRUE(std::filesystem::is_directory(tmp / "chrome_cdp_profile"));
    // Unlike a given relative path, the default profile reaches the browser as an absolute path
    // below the working directory.
    EXPECT_EQ(fake.recorded().at(2), "--user-data-dir=" + cwd + "/chrome_cdp_profile");
  }
}

TEST(StartChromeCdp, EmptyChromePathSearchesTheSearchPath) {
  TempDir tmp;
  FakeBrowser fake(tmp / "bin", "google-chrome");
  ScopedHost host(tmp.path());
  host.setenv("PATH", (tmp / "bin").string());
  EXPECT_EQ(_detect_chrome_path(), fake.path());
  auto process =
      start_chrome_cdp({.profile_dir = "p", .headless = false, .chrome_path = std::string()});
  EXPECT_EQ(process.wait(std::chrono::seconds(10)), 0);
  EXPECT_EQ(fake.recorded().at(0), fake.path());
}

TEST(StartChromeCdp, FailuresCreateNothingAndStartNothing) {
  TempDir tmp;
  const std::string profile = (tmp / "profile").string();
  const std::string message =
      "未找到 Chrome/Chromium 可执行文件。请传入 chrome_path 或安装浏览器。";
  try {
    // The executable is looked up before the profile directory is made, which is why a missing one
    // leaves no directory behind.
    start_chrome_cdp({.profile_dir = profile, .chrome_path = (tmp / "missing").string()});
    FAIL() << "no error";
  } catch (const FileNotFoundError& e) {
    EXPECT_EQ(e.what(), message);
  }
  EXPECT_FALSE(std::filesystem::exists(profile));

  // A file where the profile directory should be.
  FakeBrowser fake(tmp / "bin");
  gleanstack::testing::write_file(tmp / "file", "x");
  try {
    start_chrome_cdp({.profile_dir = (tmp / "file" / "sub").string(), .chrome_path = fake.path()});
    FAIL() << "no error";
  } catch (const OSError& e) {
    EXPECT_THAT(e.what(), HasSubstr("[Errno 20] Not a directory"));
  }
  EXPECT_FALSE(fake.ran());

  // An entry that exists but cannot be executed.
  gleanstack::testing::write_file(tmp / "plain", "#!/bin/sh\n");
  // No execute bit is set for anyone, so exec fails with EACCES even for root. The path exists and
  // so passes the lookup; the error comes from the start itself and must name the file.
  std::filesystem::permissions(
      tmp / "plain", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  try {
    start_chrome_cdp({.profile_dir = profile, .chrome_path = (tmp / "plain").string()});
    FAIL() << "no error";
  } catch (const OSError& e) {
    EXPECT_EQ(std::string(e.what()),
              "[Errno 13] Permission denied: '" + (tmp / "plain").string() + "'");
  }
}

// The state letter and process group of a process; nullopt once it has gone.
std::optional<std::pair<char, pid_t>> proc_state(pid_t pid) {
  // The line has the form "pid (name) state ppid pgrp ...". The name may hold spaces and brackets,
  // so parsing starts after the last ')': from "4711 (a) b) S 1 4700" it reads S, 1 and 4700.
  const std::string stat =
      gleanstack::testing::read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  // An empty text, as from a process that has gone, has no bracket and ends here.
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  char state = 0;
  long ppid = 0;
  long pgrp = 0;
  if (!(fields >> state >> ppid >> pgrp)) return std::nullopt;
  return std::make_pair(state, static_cast<pid_t>(pgrp));
}

// A zombie does not count as running: it has ended and merely waits for its parent to collect the
// status.
bool runs(pid_t pid) {
  const auto state = proc_state(pid);
  return state && state->first != 'Z';
}

// Waits up to 10 s for a process to stop running.
bool ends_within_10s(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The state is tested before the clock, so a process that has already gone gives true at once.
  while (runs(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST(StartChromeCdp, TiedBrowserStartsAsUsualAndLeadsItsOwnGroup) {
  TempDir tmp;
  FakeBrowser fake(tmp / "bin");
  const std::string profile = (tmp / "p").string();
  ChromeProcess process = start_chrome_cdp({.port = 9333,
                                            .profile_dir = profile,
                                            .headless = false,
                                            .chrome_path = fake.path(),
                                            .die_with_parent = true});
  // Tying the browser to its parent must change neither the exit status nor the argument list.
  EXPECT_EQ(process.wait(std::chrono::seconds(10)), 0);
  EXPECT_THAT(fake.recorded(), ElementsAreArray(expected_args(fake.path(), 9333, profile, {})));

  // An exec failure is raised as for an untied start.
  gleanstack::testing::write_file(tmp / "plain", "#!/bin/sh\n");
  // The file can be read but not executed. The failed exec still has to surface in the caller as
  // the same OSError, not merely as a browser that ended early.
  std::filesystem::permissions(tmp / "plain", std::filesystem::perms::owner_read);
  try {
    start_chrome_cdp(
        {.profile_dir = profile, .chrome_path = (tmp / "plain").string(), .die_with_parent = true});
    FAIL() << "no error";
  } catch (const OSError& e) {
    EXPECT_EQ(std::string(e.what()),
              "[Errno 13] Permission denied: '" + (tmp / "plain").string() + "'");
  }
}

TEST(StartChromeCdp, StopGroupEndsTheBrowserAndWhatItStarted) {
  TempDir tmp;
  // A browser that ignores SIGTERM and leaves a helper behind in its group.
  const auto script = tmp / "stubborn";
  // `trap ''` makes the shell ignore SIGTERM, and the sleep it starts inherits that, so a polite
  // stop reaches neither of them. The final `wait` keeps the shell alive as long as its helper.
  gleanstack::testing::write_file(script, "#!/bin/sh\ntrap '' TERM\n/bin/sleep 60 &\necho $! > '" +
                                              (tmp / "helper.pid").string() + "'\nwait\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  ChromeProcess process = start_chrome_cdp({.profile_dir = (tmp / "p").string(),
                                            .headless = false,
                                            .chrome_path = script.string(),
                                            .die_with_parent = true});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waits for content, not just for the file: the shell creates helper.pid when it opens the
  // redirection, a moment before echo writes the number.
  while (gleanstack::testing::read_proc_file((tmp / "helper.pid").string()).empty() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // atoi stops at the newline and gives 0 for an empty text, so a helper that never reported is
  // caught by the check that follows.
  const pid_t helper =
      std::atoi(gleanstack::testing::read_proc_file((tmp / "helper.pid").string()).c_str());
  ASSERT_GT(helper, 0);
  ASSERT_TRUE(proc_state(process.pid()));
  // A process whose group id equals its own pid leads that group. The helper has the same group
  // id, so a signal to the group reaches both.
  EXPECT_EQ(proc_state(process.pid())->second, process.pid());
  EXPECT_EQ(proc_state(helper)->second, process.pid());

  // 200 ms is a short grace period, which this script uses up because it ignores SIGTERM. The
  // longer limit leaves room for the forced end.
  EXPECT_TRUE(process.stop_group(std::chrono::milliseconds(200), std::chrono::seconds(10)));
  EXPECT_FALSE(runs(helper));
  // Death by a signal is reported the shell's way: 128 plus the signal number, here 128 + 9 = 137.
  EXPECT_EQ(process.poll(), 128 + SIGKILL);
  // Cleans up if the expectation above failed, so that the helper does not sleep on for up to a
  // minute.
  if (runs(helper)) ::kill(helper, SIGKILL);
}

TEST(StartChromeCdp, TiedBrowserDiesWithTheProcessThatStartedIt) {
  TempDir tmp;
  const auto script = tmp / "sleeper";
  // `exec` replaces the shell, so the pid that start_chrome_cdp returns is the sleeping process
  // itself and no second process has to be followed.
  gleanstack::testing::write_file(script, "#!/bin/sh\nexec /bin/sleep 60\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  // The untied round is the counter-check: it shows that the browser's end in the first round
  // comes from the tie and not from its starter's exit alone.
  for (const bool tied : {true, false}) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    // The test process must live on, so a forked child plays the starter that dies. The browser is
    // then a grandchild, and its pid has to come back through the pipe.
    const pid_t starter = ::fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
      pid_t browser = -1;
      // No exception may leave this block, or the forked copy would go on running the test
      // framework. _exit then ends it without running the destructors copied from the parent, such
      // as TempDir's.
      try {
        browser = start_chrome_cdp({.profile_dir = (tmp / "p").string(),
                                    .headless = false,
                                    .chrome_path = script.string(),
                                    .die_with_parent = tied})
                      .pid();
      } catch (...) {
      }
      // If the start failed, -1 is still sent, so the parent gets a full read and fails at its
      // check of the pid.
      [[maybe_unused]] auto n = ::write(pipe_fds[1], &browser, sizeof browser);
      ::_exit(0);
    }
    ::close(pipe_fds[1]);
    pid_t browser = -1;
    // The parent has closed its own write end by now, so a starter that died without writing leads
    // to an end of file and a failed assertion, not to a read that blocks forever.
    ASSERT_EQ(::read(pipe_fds[0], &browser, sizeof browser), static_cast<ssize_t>(sizeof browser));
    ::close(pipe_fds[0]);
    // Once the starter has been collected it is certainly dead, which both checks below depend on.
    int status = 0;
    ::waitpid(starter, &status, 0);
    ASSERT_GT(browser, 0);
    if (tied) {
      EXPECT_TRUE(ends_within_10s(browser));
    } else {
      // Gives a mistaken kill time to take effect before the browser is found still running.
      // Nothing else ends this one early, so the test does it.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_TRUE(runs(browser)) << "an untied browser outlives its starter";
      ::kill(browser, SIGKILL);
    }
  }
}

// Covers combinations the current machine could not show, since platform and root are plain
// arguments here and no process is started.
TEST(ChromeArguments, PlatformHeadlessAndRootVariants) {
  struct Case {
    Platform platform;
    bool headless;
    bool incognito;
    bool root;
    Args tail;
  };
  // Root matters only together with headless outside Windows: the row with root but no headless
  // expects just --incognito, and headless on Windows expects --headless=new without the extras.
  // --incognito comes before --headless=new.
  const Case cases[] = {
      {Platform::kOther, true, false, false, Args{"--headless=new"} + headless_extras(false)},
      {Platform::kOther, true, false, true, Args{"--headless=new"} + headless_extras(true)},
      {Platform::kMacOS, true, true, false,
       Args{"--incognito", "--headless=new"} + headless_extras(false)},
      {Platform::kOther, false, true, true, {"--incognito"}},
      {Platform::kWindows, true, false, true, {"--headless=new"}},
      {Platform::kWindows, false, true, false, {"--incognito"}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(
        chrome_arguments("/x/chrome", 9222, "prof", c.headless, c.incognito, c.platform, c.root),
        ElementsAreArray(expected_args("/x/chrome", 9222, "prof", c.tail)))
        << static_cast<int>(c.platform) << " headless=" << c.headless << " root=" << c.root;
  }
  EXPECT_FALSE(default_headless(Platform::kWindows));
  EXPECT_TRUE(default_headless(Platform::kMacOS));
  EXPECT_TRUE(default_headless(Platform::kOther));
  // "darwin" and "cygwin" both contain "win" and still must not become Windows, so a match on part
  // of the name would fail here.
  EXPECT_EQ(platform_from_identifier("win32"), Platform::kWindows);
  EXPECT_EQ(platform_from_identifier("darwin"), Platform::kMacOS);
  EXPECT_EQ(platform_from_identifier("linux"), Platform::kOther);
  EXPECT_EQ(platform_from_identifier("cygwin"), Platform::kOther);
}

// A host with the given variables, home, existing entries and executables.
HostView fake_host(std::map<std::string, std::string> env, std::string home,
                   std::set<std::string> entries, std::set<std::string> executables = {}) {
  // The lambdas capture copies of the containers, so the view stays valid after the arguments are
  // gone. `entries` and `executables` are separate: a path listed in only one shows which of the
  // two tests the detection used.
  return HostView{
      .getenv = [env](const std::string& name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
      },
      .home = std::move(home),
      .exists = [entries](const std::string& p) { return entries.count(p) > 0; },
      .is_executable = [executables](const std::string& p) { return executables.count(p) > 0; },
  };
}

TEST(DetectChromePath, CandidatesAndSearchPerPlatform) {
  // After "C:" this literal holds two real backslashes, and so does the next one. That is the
  // exact text expected when the matching variable is unset; values that are set appear as given.
  const std::string win_pf = "C:\\\\Program Files\\Google\\Chrome\\Application\\chrome.exe";
  const std::string win_x86 = "C:\\\\Program Files (x86)\\Google\\Chrome\\Application\\chrome.exe";
  const std::string win_local =
      "C:\\Users\\u\\AppData\\Local\\Google\\Chrome\\Application\\chrome.exe";
  EXPECT_THAT(chrome_candidates(Platform::kWindows, fake_host({}, "C:\\Users\\u", {})),
              ElementsAreArray({win_pf, win_x86, win_local}));
  // Shows how a base is joined to the rest: "D:\PF" gains a separator, "D:\PF86\" already ends in
  // one and gets no second, and the bare drive "E:" gets none, giving "E:Google\...".
  EXPECT_THAT(chrome_candidates(Platform::kWindows, fake_host({{"ProgramFiles", "D:\\PF"},
                                                               {"ProgramFiles(x86)", "D:\\PF86\\"},
                                                               {"LocalAppData", "E:"}},
                                                              "C:\\Users\\u", {})),
              ElementsAreArray({"D:\\PF\\Google\\Chrome\\Application\\chrome.exe",
                                "D:\\PF86\\Google\\Chrome\\Application\\chrome.exe",
                                "E:Google\\Chrome\\Application\\chrome.exe"}));
  const std::string mac_system = "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome";
  const std::string mac_user =
      "/Users/u/Applications/Google Chrome.app/Contents/MacOS/Google Chrome";
  EXPECT_THAT(chrome_candidates(Platform::kMacOS, fake_host({}, "/Users/u", {})),
              ElementsAreArray({mac_system, mac_user}));

  // `expected` is empty where nothing may be found; `what` is printed to tell which row failed.
  struct Case {
    const char* what;
    Platform platform;
    HostView host;
    std::string expected;
  };
  // Outside Windows and macOS the search takes one name through every directory before the next
  // name, so google-chrome in /b beats chromium in /a. A trailing slash is not doubled, and the
  // empty entry in "/a::/b" yields the bare name. A PATH that is empty as a whole is not read as
  // one such entry, so detection goes on to the fixed paths, where chromium precedes
  // chromium-browser.
  const Case cases[] = {
      {"windows: nothing installed", Platform::kWindows, fake_host({}, "C:\\Users\\u", {}), ""},
      {"windows: the first existing base wins", Platform::kWindows,
       fake_host({}, "C:\\Users\\u", {win_x86, win_local}), win_x86},
      {"windows: the search path is not used", Platform::kWindows,
       fake_host({{"PATH", "/bin"}}, "C:\\Users\\u", {}, {"/bin/chromium"}), ""},
      {"macos: user applications", Platform::kMacOS, fake_host({}, "/Users/u", {mac_user}),
       mac_user},
      {"macos: system before user", Platform::kMacOS,
       fake_host({}, "/Users/u", {mac_user, mac_system}), mac_system},
      {"other: google-chrome before chromium on the search path", Platform::kOther,
       fake_host({{"PATH", "/a:/b"}}, "/root", {}, {"/a/chromium", "/b/google-chrome"}),
       "/b/google-chrome"},
      {"other: search-path hit needs no existence test", Platform::kOther,
       fake_host({{"PATH", "/opt/x/"}}, "/root", {}, {"/opt/x/chromium-browser"}),
       "/opt/x/chromium-browser"},
      {"other: empty entry is the current directory", Platform::kOther,
       fake_host({{"PATH", "/a::/b"}}, "/root", {}, {"chromium"}), "chromium"},
      {"other: fixed paths in order when the search finds nothing", Platform::kOther,
       fake_host({{"PATH", "/a"}}, "/root", {"/usr/bin/chromium-browser", "/usr/bin/chromium"}),
       "/usr/bin/chromium"},
      {"other: an empty search path searches nothing", Platform::kOther,
       fake_host({{"PATH", ""}}, "/root", {"/usr/bin/google-chrome-stable"}, {"chromium"}),
       "/usr/bin/google-chrome-stable"},
      {"other: nothing found", Platform::kOther, fake_host({{"PATH", "/a"}}, "/root", {}), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detect_chrome_path(c.platform, c.host), c.expected) << c.what;
  }
}

TEST(HostView, SearchPathSkipsDirectoriesAndPlainFiles) {
  TempDir tmp;
  // A directory usually carries execute bits too, so a test of permissions alone would accept it.
  // Each of the first two PATH entries holds a chromium that must be passed over.
  std::filesystem::create_directories(tmp / "a" / "chromium");
  std::filesystem::create_directories(tmp / "b");
  gleanstack::testing::write_file(tmp / "b" / "chromium", "");  // no execute bit
  FakeBrowser fake(tmp / "c", "chromium");
  ScopedHost host(tmp.path());
  host.setenv("PATH",
              (tmp / "a").string() + ":" + (tmp / "b").string() + ":" + (tmp / "c").string());
  // Uses the real host view, so this exercises the actual file system checks and not the invented
  // ones of fake_host().
  EXPECT_EQ(find_on_search_path("chromium", host_view()), fake.path());
  EXPECT_EQ(find_on_search_path("absent", host_view()), std::nullopt);
}

// Runs cli in this process with output captured.
struct CliRun {
  // Stays -1 until a run has filled it in, so a result that was never assigned cannot pass for one
  // of the expected exit codes.
  int status = -1;
  std::string out;
  std::string err;
};
CliRun run_cli(const Args& args, CliOptions options = {.start_timeout = std::chrono::seconds(5)}) {
  std::ostringstream out;
  std::ostringstream err;
  const int status = cli(args, out, err, options);
  return {status, out.str(), err.str()};
}

// A plain pointer, so where a literal follows directly, one side has to be turned into std::string
// before `+` can join them.
constexpr const char* kError = "gleanstack-start-chrome: error: ";

// Kills those of `procs` that still run when it goes, so that a failed test leaves none.
class LeftoverKiller {
 public:
  // Covers the processes in this list and no others; what they start later is not added.
  explicit LeftoverKiller(std::vector<gleanstack::testing::Proc> procs)
      : procs_(std::move(procs)) {}
  ~LeftoverKiller() {
    for (const auto& p : procs_) {
      if (gleanstack::testing::alive(p)) ::kill(p.pid, SIGKILL);
    }
  }
  // Two copies would each try to kill the same processes.
  LeftoverKiller(const LeftoverKiller&) = delete;
  LeftoverKiller& operator=(const LeftoverKiller&) = delete;

 private:
  std::vector<gleanstack::testing::Proc> procs_;
};

// The processes below this one that `before` did not hold.
std::vector<gleanstack::testing::Proc> new_descendants(
    const std::vector<gleanstack::testing::Proc>& before) {
  std::vector<gleanstack::testing::Proc> added;
  // Comparing with the earlier snapshot keeps a process left by another test from being blamed on
  // the run under test.
  for (const auto& p : gleanstack::testing::descendants(::getpid())) {
    if (std::find(before.begin(), before.end(), p) == before.end()) added.push_back(p);
  }
  return added;
}

// A socket listening on `address`:`port` (port 0: any free one), as another program would.
class Listening {
 public:
  // Opens, binds and listens at once, so the port is taken as soon as the object exists and free
  // for reuse after its destructor.
  Listening(const char* address, int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address, &addr.sin_addr);
    socklen_t len = sizeof addr;
    // The steps run in this order and stop at the first failure. getsockname is needed because
    // with port 0 the kernel picks the number; it overwrites addr with the real one.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      // GoogleTest's fatal assertions cannot be used in a constructor, so the failure is recorded
      // and port_ stays 0.
      ADD_FAILURE() << "cannot listen on " << address << ":" << port;
      return;
    }
    port_ = ntohs(addr.sin_port);
  }
  ~Listening() { ::close(fd_); }
  Listening(const Listening&) = delete;
  Listening& operator=(const Listening&) = delete;
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

TEST(Cli, ConflictingHeadlessFlagsWarnAndStartWithAWindow) {
  TempDir tmp;
  FakeBrowser fake(tmp / "bin");
  const std::string profile = (tmp / "prof").string();
  const auto run = run_cli({"--port", "9444", "--profile", profile, "--headless", "--no-headless",
                            "--chrome-path", fake.path()});
  EXPECT_THAT(fake.recorded(), ElementsAreArray(expected_args(fake.path(), 9444, profile, {})));
  // The stand-in ends without serving anything: no start to report.
  EXPECT_EQ(run.status, 1);
  // The warning comes first and does not stop the command. An exit code of 0 from the browser is
  // still an error here, because the endpoint never answered.
  EXPECT_EQ(run.err, std::string("同时指定了 --headless 和 --no-headless，使用非头模式\n") +
                         kError + "Chrome 在 http://127.0.0.1:9444 应答前已退出（退出码 0）\n");
  EXPECT_EQ(run.out, "");
}

TEST(Cli, DefaultsAndSingleFlags) {
  TempDir tmp;
  FakeBrowser fake(tmp / "bin", "google-chrome");
  ScopedHost host(tmp.path());
  host.setenv("PATH", (tmp / "bin").string());
  const std::string cwd = std::filesystem::current_path().string();

  auto run = run_cli({});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            std::string(kError) + "Chrome 在 http://127.0.0.1:9222 应答前已退出（退出码 0）\n");
  EXPECT_THAT(fake.recorded(),
              ElementsAreArray(expected_args(fake.path(), 9222, cwd + "/chrome_cdp_profile",
                                             Args{"--headless=new"} + headless_extras(as_root()))));

  // Clears the first run's record, so that the next comparison waits for the second run.
  std::filesystem::remove(tmp / "bin" / "args.txt");
  // Also covers the form with an equals sign. The relative profile "p" reaches the browser
  // unchanged.
  run = run_cli({"--no-headless", "--incognito", "--port=7000", "--profile=p"});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(fake.recorded(),
              ElementsAreArray(expected_args(fake.path(), 7000, "p", {"--incognito"})));
}

TEST(Cli, UsageErrorsAndHelp) {
  TempDir tmp;
  ScopedHost host(tmp.path());
  const std::string cwd = std::filesystem::current_path().string();
  // Parsing goes from left to right and --help ends it, so the unknown --bogus behind it is not
  // reported.
  const auto help = run_cli({"--port", "1", "--profile", "x", "--help", "--bogus"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("usage: gleanstack-start-chrome [-h] [--port PORT]"));
  EXPECT_THAT(help.out, HasSubstr("Start Chrome with CDP remote debugging"));
  // The defaults, whatever the command line held before --help.
  EXPECT_THAT(help.out,
              HasSubstr("  --port PORT           Remote debugging port (default: 9222)\n"
                        "  --profile PROFILE     User data dir (default: " +
                        cwd +
                        "/chrome_cdp_profile)\n"
                        "  --headless            Use headless mode (default, except on Windows)\n"
                        "  --no-headless         Force non-headless mode (default on Windows)\n"));
  // Descriptions start at column 24. "  --chrome-path CHROME_PATH" is 27 characters long, so its
  // description moves to a line of its own, indented by 24 spaces.
  EXPECT_THAT(
      help.out,
      HasSubstr("  --chrome-path CHROME_PATH\n                        Explicit Chrome path\n"));

  struct Case {
    Args args;
    std::string message;
  };
  // A word that looks like an option is not taken as a value, so --profile followed by --headless
  // lacks its argument. In the last row --incognito is known and therefore missing from the list
  // of unrecognised words.
  const Case cases[] = {
      {{"--port", "abc"}, "argument --port: invalid int value: 'abc'"},
      {{"--port"}, "argument --port: expected one argument"},
      {{"--profile", "--headless"}, "argument --profile: expected one argument"},
      {{"--headless=yes"}, "argument --headless: ignored explicit argument 'yes'"},
      {{"--bogus", "x", "--incognito"}, "unrecognized arguments: --bogus x"},
  };
  for (const auto& c : cases) {
    const auto run = run_cli(c.args);
    EXPECT_EQ(run.status, 2) << c.message;
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, HasSubstr("usage: gleanstack-start-chrome"));
    EXPECT_THAT(run.err, HasSubstr("gleanstack-start-chrome: error: " + c.message + "\n"));
  }
  // The working directory is the temporary one, so even a default profile directory would show up
  // here.
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << "a usage error starts nothing";
  // With a free port the missing executable is the one reason left to fail. cli lets this
  // exception through; the built program turns it into a message and exit code 1, as a later test
  // checks.
  const int port = gleanstack::testing::free_loopback_port();
  EXPECT_THROW(
      run_cli({"--port", std::to_string(port), "--chrome-path", (tmp / "missing").string()}),
      FileNotFoundError);
}

TEST(Cli, APortThatCannotServeIsRefusedBeforeAnythingStarts) {
  TempDir tmp;
  FakeBrowser fake(tmp / "bin");
  const Listening on_loopback("127.0.0.1", 0);
  const Listening on_any("0.0.0.0", 0);
  const std::string loopback = std::to_string(on_loopback.port());
  const std::string any = std::to_string(on_any.port());
  struct Case {
    std::string port;
    std::string message;
  };
  // 0 and 65536 lie just outside the valid range on either side. They are refused as invalid, with
  // a text different from that for a port in use.
  const Case cases[] = {
      {loopback, "端口 " + loopback + " 已被占用：127.0.0.1:" + loopback +
                     " 上已有程序在监听，未启动 Chrome。请用 --port 换一个端口"},
      {any, "端口 " + any + " 已被占用：127.0.0.1:" + any +
                " 上已有程序在监听，未启动 Chrome。请用 --port 换一个端口"},
      {"0", "端口 0 无效：须在 1 到 65535 之间，未启动 Chrome"},
      {"65536", "端口 65536 无效：须在 1 到 65535 之间，未启动 Chrome"},
  };
  // Taken before the loop, so one comparison at the end covers all the runs.
  const auto before = gleanstack::testing::descendants(::getpid());
  for (const auto& c : cases) {
    const auto run = run_cli(
        {"--port", c.port, "--profile", (tmp / "prof").string(), "--chrome-path", fake.path()});
    EXPECT_EQ(run.status, 1) << c.port;
    EXPECT_EQ(run.err, kError + c.message + "\n");
    EXPECT_EQ(run.out, "");
  }
  EXPECT_TRUE(new_descendants(before).empty());
  EXPECT_FALSE(fake.ran());
  EXPECT_FALSE(std::filesystem::exists(tmp / "prof"));
}

// Shell lines with which a stand-in browser leaves behind what Chromium leaves for its profile
// when it does not end cleanly: a folder in $TMPDIR that holds the instance socket, and the
// profile's links to it, the lock naming this process on this host.
const std::string kLeavesInstanceFolder =
    "for a; do case \"$a\" in --user-data-dir=*) p=\"${a#--user-data-dir=}\";; esac; done\n"
    "d=$(mktemp -d \"$TMPDIR/org.chromium.Chromium.XXXXXX\")\n"
    ": > \"$d/SingletonSocket\"\n"
    "ln -s 4711 \"$d/SingletonCookie\"\n"
    "ln -sfn \"$(cat /proc/sys/kernel/hostname)-$$\" \"$p/SingletonLock\"\n"
    "ln -sfn \"$d/SingletonSocket\" \"$p/SingletonSocket\"\n";

std::string host_name() {
  // The zeroed buffer, with its last byte kept out of the call, leaves the name terminated even if
  // it had to be cut short.
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

// The instance folders in `dir`.
std::vector<std::string> instance_folders(const std::filesystem::path& dir) {
  std::vector<std::string> found;
  // The order of a directory listing is unspecified; the callers expect at most one folder, so
  // nothing is sorted.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("org.chromium.Chromium.")) found.push_back(name);
  }
  return found;
}

TEST(Cli, ABrowserThatEndsOrDoesNotAnswerIsAFailureAndIsNotLeftRunning) {
  TempDir tmp;
  const std::string profile = (tmp / "prof").string();
  const auto browser_tmp = tmp / "tmp";
  std::filesystem::create_directories(browser_tmp);
  // This run happens inside the test process, so the variable is set here both for the command and
  // for the browser that inherits it.
  const gleanstack::testing::ScopedEnv tmpdir("TMPDIR", browser_tmp.string());
  // Another browser's instance folder, named by the profile while that browser holds it.
  const auto other = browser_tmp / "org.chromium.Chromium.other";
  std::filesystem::create_directories(other);
  std::filesystem::create_directories(profile);
  gleanstack::testing::write_file(other / "SingletonSocket", "");
  std::filesystem::create_symlink(other / "SingletonSocket",
                                  std::filesystem::path(profile) / "SingletonSocket");
  std::filesystem::create_symlink(host_name() + "-1",
                                  std::filesystem::path(profile) / "SingletonLock");
  struct Case {
    std::string then;
    std::chrono::milliseconds wait;
    std::string reason;  // after "Chrome "; "" for the time-out
  };
  // Exit code 21 is reported as a profile in use, with the directory named, while 3 gives the bare
  // code. The long limits make sure that these rows end by the exit and not by the time-out; the
  // last row never answers and runs into its 300 ms.
  const Case cases[] = {
      {"exit 21\n", std::chrono::seconds(20),
       "应答前已退出（退出码 21）：配置目录 " + profile + " 正被另一个 Chrome 使用"},
      // The stand-in takes the profile over and ends: its own folder goes.
      {kLeavesInstanceFolder + "exit 3\n", std::chrono::seconds(20), "应答前已退出（退出码 3）"},
      {"exec sleep 30\n", std::chrono::milliseconds(300), ""},
  };
  for (const auto& c : cases) {
    // Rewrites the same script path with this row's ending.
    FakeBrowser fake(tmp / "bin", "fake-chrome", c.then);
    const int port = gleanstack::testing::free_loopback_port();
    const std::string endpoint = "http://127.0.0.1:" + std::to_string(port);
    const auto before = gleanstack::testing::descendants(::getpid());
    const auto run = run_cli(
        {"--port", std::to_string(port), "--profile", profile, "--chrome-path", fake.path()},
        {.start_timeout = c.wait});
    EXPECT_EQ(run.status, 1) << c.then;
    // Rebuilds the two message forms: the time-out names the limit in seconds, 300 ms as 0.3, and
    // the exit form puts the endpoint in front of the row's text.
    const std::string reason = c.reason.empty()
                                   ? "未在 0.3 秒内于 " + endpoint + " 应答，已关闭启动的 Chrome"
                                   : "在 " + endpoint + " " + c.reason;
    EXPECT_EQ(run.err, kError + std::string("Chrome ") + reason + "\n");
    EXPECT_EQ(run.out, "");
    // The snapshot is taken after the command has returned, so it catches what the command failed
    // to clean up.
    EXPECT_TRUE(gleanstack::testing::all_gone(new_descendants(before))) << c.then;
    // The other browser's folder stays.
    EXPECT_EQ(instance_folders(browser_tmp), Args{"org.chromium.Chromium.other"}) << c.then;
  }
}

TEST(Cli, AProgramThatTakesThePortAfterTheCheckIsNotTakenForTheBrowser) {
  TempDir tmp;
  FakeBrowser fake(tmp / "bin", "fake-chrome", "exec sleep 30\n");
  const int port = gleanstack::testing::free_loopback_port();
  const auto before = gleanstack::testing::descendants(::getpid());
  CliRun run;
  {
    // The thread writes `run`, and the test reads it only after the join, so no lock is needed.
    std::jthread command([&] {
      run = run_cli({"--port", std::to_string(port), "--profile", (tmp / "prof").string(),
                     "--chrome-path", fake.path()},
                    {.start_timeout = std::chrono::seconds(20)});
    });
    fake.recorded();  // the browser runs: the port was free when the command checked it
    const Listening other("127.0.0.1", port);
    // The explicit join keeps the listener open until the command has finished. Locals are
    // destroyed in reverse order, so without it the socket would close first and the command could
    // miss it.
    command.join();
  }
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, kError + std::string("端口 ") + std::to_string(port) +
                         " 已被另一个程序占用，Chrome 无法使用它，已关闭启动的 Chrome\n");
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(gleanstack::testing::all_gone(new_descendants(before)));
}

TEST(Cli, ASignalDuringTheWaitStopsTheBrowsersGroupAndRemovesItsFolder) {
  // Signals are sent to the built program, because delivering them to a command run in this
  // process would hit the tests themselves.
  const std::string program =
      (gleanstack::testing::build_dir() / "bin" / "gleanstack-start-chrome").string();
  const std::map<int, std::string> names = {
      {SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
  for (const auto& [signal, name] : names) {
    TempDir tmp;
    const auto browser_tmp = tmp / "tmp";
    std::filesystem::create_directories(browser_tmp);
    // The stand-in never answers, so the command waits (10 s) until the signal. It leaves a
    // helper in its process group, as Chromium does.
    const auto ready = tmp / "ready";
    // The ready file is written after the folder and the helper exist, so a signal sent once it
    // appears meets everything that has to be cleaned up.
    FakeBrowser fake(
        tmp / "bin", "fake-chrome",
        kLeavesInstanceFolder + "/bin/sleep 60 &\n: > '" + ready.string() + "'\nwait\n");
    const auto log = tmp / "log.txt";
    std::optional<gleanstack::testing::ChildProcess> started;
    {
      // A test runner may ignore SIGINT or SIGHUP, and the command would inherit that.
      const gleanstack::testing::DefaultHandling handling(signal);
      // emplace starts the program while `handling` is in force; the optional lets it live on
      // after that scope has ended.
      started.emplace(
          Args{program, "--port", std::to_string(gleanstack::testing::free_loopback_port()),
               "--profile", (tmp / "prof").string(), "--chrome-path", fake.path()},
          log.string(), Args{"TMPDIR=" + browser_tmp.string()});
    }
    auto& command = *started;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Also ends when the command has died early, so that a failure shows its log at once instead
    // of after ten seconds.
    while (!std::filesystem::exists(ready) && command.running() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Has to be taken before the signal: once the command is gone, its former children can no
    // longer be found below its pid.
    const auto browser = gleanstack::testing::descendants(command.pid());
    // Set up ahead of the assertions, since a failed one leaves the test at once.
    LeftoverKiller leftovers(browser);
    ASSERT_TRUE(std::filesystem::exists(ready)) << gleanstack::testing::read_file(log);
    ASSERT_TRUE(command.running()) << gleanstack::testing::read_file(log);

    ::kill(command.pid(), signal);
    // The exit code names the signal, for example 128 + 15 = 143 for SIGTERM.
    EXPECT_EQ(command.wait_exit(std::chrono::seconds(30)), 128 + signal) << name;
    // Compares the whole log, so any further output from the program would fail too.
    EXPECT_EQ(gleanstack::testing::read_file(log),
              std::string("gleanstack-start-chrome: 收到 ") + name + "，已关闭启动的 Chrome\n");
    EXPECT_TRUE(gleanstack::testing::all_gone(browser)) << name;
    EXPECT_TRUE(instance_folders(browser_tmp).empty()) << name;
  }
}

TEST(Cli, TheProgramReportsErrorsWithExitCodes) {
  TempDir tmp;
  const std::string program =
      (gleanstack::testing::build_dir() / "bin" / "gleanstack-start-chrome").string();
  const std::string port = std::to_string(gleanstack::testing::free_loopback_port());
  struct Case {
    Args args;
    int status;
    std::string text;
  };
  // The failures of the browser end in 1 and the usage error in 2. /bin/false ignores its
  // arguments and exits with 1, which serves as a browser that ends immediately.
  const Case cases[] = {
      {{"--help"}, 0, "Remote debugging port (default: 9222)"},
      {{"--port", "x"}, 2, "error: argument --port: invalid int value: 'x'"},
      {{"--port", port, "--chrome-path", (tmp / "missing").string(), "--profile",
        (tmp / "p").string()},
       1,
       "gleanstack-start-chrome: error: 未找到 Chrome/Chromium 可执行文件。"},
      // A browser that fails at once is a failure, not a start.
      {{"--port", port, "--chrome-path", "/bin/false", "--profile", (tmp / "q").string()},
       1,
       "gleanstack-start-chrome: error: Chrome 在 http://127.0.0.1:" + port +
           " 应答前已退出（退出码 1）\n"},
  };
  for (const auto& c : cases) {
    const auto log = tmp / "log.txt";
    // Removes the last round's log, so that its text cannot satisfy this round's check.
    std::filesystem::remove(log);
    gleanstack::testing::ChildProcess child(Args{program} + c.args, log.string());
    EXPECT_EQ(child.wait_exit(std::chrono::seconds(30)), c.status);
    EXPECT_THAT(gleanstack::testing::read_file(log), HasSubstr(c.text));
    // A failed command must not print the words that report a successful start.
    if (c.status != 0) {
      EXPECT_THAT(gleanstack::testing::read_file(log), Not(HasSubstr("已启动")));
    }
  }
  // The profile named alongside the missing executable must not have been created by the real
  // program either.
  EXPECT_FALSE(std::filesystem::exists(tmp / "p"));
}

}  // namespace
}  // namespace gleanstack::browser
