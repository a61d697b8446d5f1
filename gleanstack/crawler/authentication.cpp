/*
 * Drives a login done by hand: ensure_login opens the task's page, blocks on the terminal until a
 * line arrives or time runs out, then has the archive capture the browser's session. The order
 * matters, because the session is there only once the person has finished in that page. The
 * terminal wait polls standard input together with the interrupt descriptor. A time-out is
 * answered with false, while a break or the end of input leaves as an exception.
 */
#include "gleanstack/crawler/authentication.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>

#include "gleanstack/core/errors.h"
#include "gleanstack/core/interrupt.h"
#include "gleanstack/core/text.h"
#include "gleanstack/core/values.h"
#include "gleanstack/logging/manager.h"

namespace gleanstack::crawler {
namespace {

using Clock = std::chrono::steady_clock;

// Reads one line from standard input, byte by byte so nothing beyond it is consumed. True
// when a line (or a last line without its end) arrived before `deadline`, false on time-out.
bool read_line_until(Clock::time_point deadline) {
  const int interrupt = interrupt_fd();
  bool got_any = false;
  for (;;) {
    // Runs on every turn, so a break that woke poll, or cut it short with EINTR, is raised before
    // the next wait.
    check_interrupt();
    // Rounded up, since 0.4 ms cut to 0 would report a time-out before the deadline; here it
    // becomes 1 ms.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    // revents starts at zero, so the second entry reads as quiet when poll is given only the
    // first.
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {interrupt, POLLIN, 0}};
    // Short slices keep the wait responsive should the interrupt descriptor be missing.
    const int slice = static_cast<int>(std::min<std::int64_t>(left.count(), 200));
    const int ready = ::poll(fds, interrupt >= 0 ? 2 : 1, slice);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw OSError(std::string("cannot wait for standard input: ") + std::strerror(errno));
    }
    // A quiet slice is not the time-out: with 1 s left, about five slices of 200 ms pass before
    // the deadline check returns false.
    if (ready == 0) continue;
    // A stale wake-up (its interrupt consumed already) is taken so the wait does not spin.
    if (fds[1].revents & POLLIN) take_interrupt_wakeup();
    if (fds[0].revents & POLLNVAL) throw OSError("standard input is not open");
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    char c = 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n > 0) {
      if (c == '\n') return true;
      got_any = true;
    } else if (n == 0) {
      // Input that ends after some bytes still counts as a line: "ok" and then the end confirms,
      // the end alone raises.
      if (got_any) return true;
      throw EOFError("EOF when reading a line");
    } else if (errno != EINTR && errno != EAGAIN) {
      throw OSError(std::string("cannot read standard input: ") + std::strerror(errno));
    }
  }
}

}  // namespace

bool LoginInteraction::wait_for_login_sync(std::int64_t timeout_sec) {
  const std::string seconds = std::to_string(timeout_sec);
  logging::get_logger().info(
      "\n[LoginInteraction] 等待用户登录...\n"
      "请在打开的浏览器中完成登录，完成后返回此终端按 Enter 键确认。\n超时: " +
      seconds + " 秒\n");
  // Bounded so that the deadline cannot overflow the clock.
  const std::int64_t bounded = std::clamp<std::int64_t>(timeout_sec, 0, std::int64_t{1} << 32);
  // The bound of 2^32 s is about 4.3e18 ns, under the 9.2e18 that a signed 64-bit nanosecond count
  // can hold.
  const auto deadline = Clock::now() + std::chrono::seconds(bounded);
  std::cout << "按 Enter 键继续..." << std::flush;
  if (timeout_sec > 0 && read_line_until(deadline)) {
    logging::get_logger().info("[LoginInteraction] 用户确认登录完成");
    return true;
  }
  logging::get_logger().error("[LoginInteraction] 登录超时 (" + seconds + "秒)");
  return false;
}

std::future<bool> LoginInteraction::wait_for_login(std::int64_t timeout_sec) {
  // The lambda builds its own object, so this one may be destroyed first. A future from std::async
  // waits in its destructor, so dropping it blocks until the wait ends.
  return std::async(std::launch::async,
                    [timeout_sec] { return LoginInteraction().wait_for_login_sync(timeout_sec); });
}

AuthenticationManager::AuthenticationManager(std::shared_ptr<browser::PageFetcher> fetcher)
    : fetcher_(std::move(fetcher)) {
  if (!fetcher_) throw ValueError("AuthenticationManager needs a page fetcher");
  browser_ = fetcher_->browser();
}

std::string AuthenticationManager::_domain(const std::string& url) {
  return SingleUserArchive::domain_from_url(url);
}

bool AuthenticationManager::ensure_login(const CrawlTask& task, SingleUserArchive* archive,
                                         std::int64_t login_timeout) {
  const std::string& url = task.url;
  logging::get_logger().info("[AuthManager] 进入原地登录模式: url=" + url +
                ", timeout=" + std::to_string(login_timeout) + "s");

  const TreeCapture snap = fetcher_->open(url, task.options);
  const auto url_it = snap.find("url");
  const std::string shown_url = url_it == snap.end() ? "" : text_form(*url_it);
  const auto html_it = snap.find("html");
  const std::size_t html_size = html_it != snap.end() && html_it->is_string()
                                    ? char_count(html_it->get_ref<const std::string&>())
                                    : 0;
  logging::get_logger().info("[AuthManager] 已打开页面: url=" + shown_url +
                " (html=" + std::to_string(html_size) + " bytes)");

  if (!LoginInteraction().wait_for_login_sync(login_timeout)) {
    logging::get_logger().warning("[AuthManager] 登录/验证等待超时或失败，将继续后续爬虫流程（可能访问受限）");
    return false;
  }
  logging::get_logger().info("[AuthManager] 用户确认已完成登录/验证，准备捕获会话信息...");
  if (archive == nullptr) return true;

  // From here the answer is already true: it reports the confirmation, and a failed capture is
  // only logged.
  try {
    const std::string domain = _domain(url);
    archive->capture_from(*browser_, domain, url);
    logging::get_logger().info("[AuthManager] 会话已捕获并写入档案: domain=" + domain +
                  ", path=" + archive->path().string());
  } catch (const std::exception& e) {
    logging::get_logger().error(std::string("[AuthManager] 捕获会话失败(忽略): ") + e.what());
  }
  return true;
}

}  // namespace gleanstack::crawler
