// Captures the package logger's lines (level and text) while it lives.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace spdlog::sinks {
class sink;
}

namespace gleanstack::testing {

struct LogLine {
  std::string level;  // "debug", "info", "warning", "error", "critical"
  std::string text;
};

class LogCapture {
 public:
  LogCapture();  // also lowers the logger's level to debug until destruction
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const;
  std::vector<std::string> texts() const;
  // Texts of the lines at one level.
  std::vector<std::string> texts(const std::string& level) const;
  bool contains(const std::string& text) const;
  void clear();

 private:
  std::shared_ptr<spdlog::sinks::sink> sink_;
  int previous_level_ = 0;
};

}  // namespace gleanstack::testing
