#include "gleanstack/crawler/authentication.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "gleanstack/core/errors.h"
#include "gleanstack/core/interrupt.h"
#include "gleanstack/crawler/document_opener.h"
#include "tests/support/cpu_time.h"
#include "tests/support/interrupt_race.h"
#include "tests/support/log_capture.h"
#include "tests/support/recording_driver.h"
#include "tests/support/temp_dir.h"

namespace gleanstack::crawler {
namespace {

using testing::LogCapture;
using testing::RecordingDriver;
using Clock = std::chrono::steady_clock;

// Puts the read end of a pipe on a standard descriptor until destruction.
class PipedFd {
 public:
  explicit PipedFd(int target) : target_(target) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (target_ == STDOUT_FILENO) std::fflush(stdout);
    saved_ = ::dup(target_);
    ::dup2(target_ == STDIN_FILENO ? fds[0] : fds[1], target_);
    ::close(target_ == STDIN_FILENO ? fds[0] : fds[1]);
    other_ = target_ == STDIN_FILENO ? fds[1] : fds[0];
  }
  ~PipedFd() {
    if (target_ == STDOUT_FILENO) std::fflush(stdout);
    ::dup2(saved_, target_);
    ::close(saved_);
    if (other_ >= 0) ::close(other_);
  }
  PipedFd(const PipedFd&) = delete;
  PipedFd& operator=(const PipedFd&) = delete;

  // Standard input: what the user types.
  void type(const std::string& text) {
    ASSERT_EQ(::write(other_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Standard input: the end of input.
  void end() {
    ::close(other_);
    other_ = -1;
  }
  // Standard output: what has been written so far.
  std::string written() {
    std::fflush(stdout);
    ::fcntl(other_, F_SETFL, O_NONBLOCK);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(other_, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  int target_;
  int saved_ = -1;
  int other_ = -1;
};

// What is left unread on standard input.
std::string rest_of_stdin() {
  ::fcntl(STDIN_FILENO, F_SETFL, O_NONBLOCK);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(STDIN_FILENO, buf, sizeof buf)) > 0)
    out.append(buf, static_cast<std::size_t>(n));
  ::fcntl(STDIN_FILENO, F_SETFL, 0);
  return out;
}

std::string waiting_text(int seconds) {
  return "\n[LoginInteraction] 等待用户登录...\n"
         "请在打开的浏览器中完成登录，完成后返回此终端按 Enter 键确认。\n超时: " +
         std::to_string(seconds) + " 秒\n";
}

TEST(LoginInteraction, AnyLineConfirmsAndNothingBeyondItIsRead) {
  for (const std::string typed : {"\n", "done\n", "ok\nnext line\n"}) {
    PipedFd in(STDIN_FILENO);
    PipedFd out(STDOUT_FILENO);
    in.type(typed);
    LogCapture logs;
    EXPECT_TRUE(LoginInteraction().wait_for_login_sync(5));
    EXPECT_EQ(out.written(), "按 Enter 键继续...");
    EXPECT_EQ(logs.texts("info"),
              (std::vector<std::string>{waiting_text(5), "[LoginInteraction] 用户确认登录完成"}));
    EXPECT_EQ(rest_of_stdin(), typed.substr(typed.find('\n') + 1));
  }
}

TEST(LoginInteraction, LastLineWithoutItsEndConfirms) {
  PipedFd in(STDIN_FILENO);
  in.type("yes");
  in.end();
  EXPECT_TRUE(LoginInteraction().wait_for_login_sync(5));
}

TEST(LoginInteraction, TimeOutGivesFalse) {
  PipedFd in(STDIN_FILENO);
  LogCapture logs;
  const auto start = Clock::now();
  EXPECT_FALSE(LoginInteraction().wait_for_login_sync(1));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(990));
  EXPECT_EQ(logs.texts("error"), std::vector<std::string>{"[LoginInteraction] 登录超时 (1秒)"});
  // A line typed after the time-out is not taken by a read left behind.
  in.type("late\n");
  EXPECT_EQ(rest_of_stdin(), "late\n");
}

TEST(LoginInteraction, ZeroOrNegativeTimeOutEndsAtOnceAfterThePrompt) {
  for (const std::int64_t timeout : {0, -3}) {
    PipedFd in(STDIN_FILENO);
    PipedFd out(STDOUT_FILENO);
    in.type("\n");
    LogCapture logs;
    EXPECT_FALSE(LoginInteraction().wait_for_login_sync(timeout));
    EXPECT_EQ(out.written(), "按 Enter 键继续...");
    EXPECT_EQ(logs.texts("error"), std::vector<std::string>{"[LoginInteraction] 登录超时 (" +
                                                            std::to_string(timeout) + "秒)"});
  }
}

TEST(LoginInteraction, EndOfInputIsAnError) {
  PipedFd in(STDIN_FILENO);
  in.end();
  LogCapture logs;
  EXPECT_THROW(LoginInteraction().wait_for_login_sync(5), EOFError);
  EXPECT_TRUE(logs.texts("error").empty());
}

TEST(LoginInteraction, UserBreakEndsTheWait) {
  PipedFd in(STDIN_FILENO);
  std::thread breaker([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    request_interrupt();
  });
  const auto start = Clock::now();
  bool interrupted = false;
  try {
    LoginInteraction().wait_for_login_sync(30);
  } catch (const Interrupted&) {
    interrupted = true;
  }
  breaker.join();
  clear_interrupt();
  EXPECT_TRUE(interrupted);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
}

TEST(LoginInteraction, AStaleInterruptWakeUpDoesNotSpinTheWait) {
  using gleanstack::testing::thread_cpu_time;
  PipedFd in(STDIN_FILENO);
  clear_interrupt();
  gleanstack::testing::leave_stale_interrupt_wakeup();
  std::thread typist([&in] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    in.type("\n");
  });
  const auto cpu_before = thread_cpu_time();
  const auto start = Clock::now();
  const bool confirmed = LoginInteraction().wait_for_login_sync(30);
  const auto wall = Clock::now() - start;
  const auto cpu = thread_cpu_time() - cpu_before;
  typist.join();
  EXPECT_TRUE(confirmed);
  EXPECT_LT(cpu, wall / 4) << "the wait spun";
}

TEST(LoginInteraction, AsynchronousFormYieldsTheSameResult) {
  PipedFd in(STDIN_FILENO);
  std::future<bool> confirmed = LoginInteraction().wait_for_login(5);
  in.type("\n");
  EXPECT_TRUE(confirmed.get());
  EXPECT_FALSE(LoginInteraction().wait_for_login(0).get());
}

TEST(AuthenticationManager, DomainIsTheArchiveKey) {
  EXPECT_EQ(AuthenticationManager::_domain("https://Login.Shop.Example:8443/a"),
            "login.shop.example");
  EXPECT_EQ(AuthenticationManager::_domain("/relative/path"), "");
  EXPECT_EQ(AuthenticationManager::_domain("http://[::1/x"), "http://[::1/x");
}

// A driver whose snapshot holds the given markup (or none).
class PageDriver : public RecordingDriver {
 public:
  Json html = "<p>中文</p>";
  TreeCapture get_tree_capture(const browser::CaptureOptions& o) override {
    RecordingDriver::get_tree_capture(o);
    Json snap = {{"url", url + "#landed"}};
    if (!html.is_null()) snap["html"] = html;
    return snap;
  }
};

class EnsureLogin : public ::testing::Test {
 protected:
  std::shared_ptr<PageDriver> driver = std::make_shared<PageDriver>();
  std::shared_ptr<DocumentOpener> opener = std::make_shared<DocumentOpener>(driver);
  AuthenticationManager manager{opener};
  testing::TempDir dir;
  CrawlTask task{.url = "https://Shop.Example:8443/login",
                 .what = "",
                 .where = std::nullopt,
                 .options = std::make_shared<CrawlOptions>()};
};

TEST_F(EnsureLogin, ConfirmedLoginIsCapturedUnderTheAddressDomain) {
  SingleUserArchive archive(dir / "a.json");
  driver->cookies = Json::array({Json{{"name", "sid"}, {"value", "1"}}});
  driver->on_eval = [](const std::string&) -> Json { return "{}"; };
  task.options->wait_for = "load";
  PipedFd in(STDIN_FILENO);
  in.type("\n");
  LogCapture logs;

  EXPECT_TRUE(manager.ensure_login(task, &archive, 7));

  EXPECT_EQ(manager.browser(), driver);
  EXPECT_EQ(
      driver->calls,
      (std::vector<std::string>{
          "start(None)", "goto(about:blank, load)", "goto(https://Shop.Example:8443/login, load)",
          "get_tree_capture(html=1, dom=1, screenshot=0)", "get_cookies_sync()",
          "eval_js(JSON.stringify(Object.fromEntries(Object.entries(localStorage))))",
          "eval_js(JSON.stringify(Object.fromEntries(Object.entries(sessionStorage))))"}));
  EXPECT_EQ(
      logs.texts(),
      (std::vector<std::string>{
          "[AuthManager] 进入原地登录模式: url=https://Shop.Example:8443/login, timeout=7s",
          "[DocumentOpener] 浏览器未启动，正在启动...", "[DocumentOpener] 浏览器启动成功。",
          "[AuthManager] 已打开页面: url=https://Shop.Example:8443/login#landed (html=9 bytes)",
          waiting_text(7), "[LoginInteraction] 用户确认登录完成",
          "[AuthManager] 用户确认已完成登录/验证，准备捕获会话信息...",
          "[SingleUserArchive] 捕获会话: domain=shop.example, cookies=1, raw=1, local=0, "
          "session=0",
          "[AuthManager] 会话已捕获并写入档案: domain=shop.example, path=" +
              (dir / "a.json").string()}));
  EXPECT_EQ(archive.get_cookies("shop.example"), (Json{{"sid", "1"}}));
  EXPECT_EQ(archive.data()["domains"]["shop.example"]["login_url"], task.url);
}

TEST_F(EnsureLogin, WithoutArchiveNothingIsCaptured) {
  driver->html = nullptr;
  PipedFd in(STDIN_FILENO);
  in.type("\n");
  LogCapture logs;
  EXPECT_TRUE(manager.ensure_login(task, nullptr, 5));
  EXPECT_EQ(driver->calls.back(), "get_tree_capture(html=1, dom=1, screenshot=0)");
  EXPECT_TRUE(logs.contains(
      "[AuthManager] 已打开页面: url=https://Shop.Example:8443/login#landed (html=0 bytes)"));
  EXPECT_EQ(logs.texts().back(), "[AuthManager] 用户确认已完成登录/验证，准备捕获会话信息...");
}

TEST_F(EnsureLogin, TimeOutCapturesNothing) {
  SingleUserArchive archive(dir / "a.json");
  const std::string before = testing::read_file(dir / "a.json");
  PipedFd in(STDIN_FILENO);
  LogCapture logs;
  EXPECT_FALSE(manager.ensure_login(task, &archive, 1));
  EXPECT_EQ(logs.texts("warning"),
            std::vector<std::string>{
                "[AuthManager] 登录/验证等待超时或失败，将继续后续爬虫流程（可能访问受限）"});
  EXPECT_EQ(driver->calls.back(), "get_tree_capture(html=1, dom=1, screenshot=0)");
  EXPECT_EQ(testing::read_file(dir / "a.json"), before);
}

TEST_F(EnsureLogin, PageThatCannotOpenPassesOnBeforeThePrompt) {
  driver->failing["start"] = -1;
  PipedFd in(STDIN_FILENO);
  PipedFd out(STDOUT_FILENO);
  in.type("\n");
  EXPECT_THROW(manager.ensure_login(task, nullptr, 5), RuntimeError);
  EXPECT_EQ(out.written(), "");
  EXPECT_EQ(rest_of_stdin(), "\n");
}

}  // namespace
}  // namespace gleanstack::crawler
