#include "tests/support/http_server.h"

#include <chrono>
#include <stdexcept>

#include "tests/support/paths.h"

namespace gleanstack::testing {

TestServer::TestServer(const std::filesystem::path& root) {
  const auto dir = root.empty() ? fixtures_dir() : root;
  server_.set_mount_point("/", dir.string());
  server_.set_keep_alive_max_count(1000);
  // Browsers outlive a test (they are shared): an idle kept-alive connection must not hold
  // stop() for long.
  server_.set_keep_alive_timeout(1);
}

TestServer::~TestServer() { stop(); }

void TestServer::start() {
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("test server could not bind 127.0.0.1");
  finished_ = false;
  thread_ = std::thread([this] {
    server_.listen_after_bind();
    finished_ = true;
  });
  // stop() does nothing to a server whose loop has not begun yet: wait for the loop.
  while (!server_.is_running()) {
    if (finished_) {
      thread_.join();
      throw std::runtime_error("test server could not listen on 127.0.0.1");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void TestServer::stop() {
  if (thread_.joinable()) {
    server_.stop();
    thread_.join();
  }
}

std::string TestServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + (path.starts_with('/') ? path : "/" + path);
}

}  // namespace gleanstack::testing
