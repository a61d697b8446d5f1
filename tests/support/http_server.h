// A real HTTP server on 127.0.0.1 for tests: serves tests/fixtures and scripted routes.
#pragma once

#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

namespace gleanstack::testing {

class TestServer {
 public:
  // Serves `root` (tests/fixtures by default) under "/"; add routes, then start().
  explicit TestServer(const std::filesystem::path& root = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Routes must be added before start().
  httplib::Server& server() { return server_; }

  // Binds a free port on 127.0.0.1 and starts answering.
  void start();
  void stop();

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" + path.
  std::string url(const std::string& path = "/") const;

 private:
  httplib::Server server_;
  std::thread thread_;
  std::atomic<bool> finished_{false};
  int port_ = 0;
};

}  // namespace gleanstack::testing
