/*
 * Keeps log lines in memory by adding a sink to the package logger. A message that reaches the
 * sink is stored as level name and text under the sink's mutex, and LogCapture's readers work on a
 * copied snapshot. Construction and destruction change the logger's sink list without a lock, so
 * no other thread should be logging at those moments.
 */
#include "tests/support/log_capture.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>

#include "gleanstack/logging/manager.h"

namespace gleanstack::testing {
namespace {

class MemorySink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogLine> snapshot() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void reset() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 protected:
  // base_sink calls this with mutex_ already held, so it must not lock again; snapshot() and
  // reset() are called from outside and take the lock themselves.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string level;
    switch (msg.level) {
      case spdlog::level::trace:
      case spdlog::level::debug: level = "debug"; break;
      case spdlog::level::info: level = "info"; break;
      case spdlog::level::warn: level = "warning"; break;
      case spdlog::level::err: level = "error"; break;
      default: level = "critical"; break;
    }
    // The payload is only a view into the message, so the text is copied.
    lines_.push_back({level, std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<LogLine> lines_;
};

}  // namespace

LogCapture::LogCapture() : sink_(std::make_shared<MemorySink>()) {
  auto backend = logging::package_backend();
  previous_level_ = backend->level();
  backend->set_level(spdlog::level::debug);
  backend->sinks().push_back(sink_);
}

LogCapture::~LogCapture() {
  auto backend = logging::package_backend();
  auto& sinks = backend->sinks();
  sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  // Captures that overlap must end in reverse order, or an older level would be overwritten by a
  // newer one.
  backend->set_level(static_cast<spdlog::level::level_enum>(previous_level_));
}

std::vector<LogLine> LogCapture::lines() const {
  return static_cast<MemorySink&>(*sink_).snapshot();
}

std::vector<std::string> LogCapture::texts() const {
  std::vector<std::string> out;
  for (auto& l : lines()) out.push_back(l.text);
  return out;
}

std::vector<std::string> LogCapture::texts(const std::string& level) const {
  std::vector<std::string> out;
  for (auto& l : lines()) {
    if (l.level == level) out.push_back(l.text);
  }
  return out;
}

bool LogCapture::contains(const std::string& text) const {
  for (auto& l : lines()) {
    if (l.text == text) return true;
  }
  return false;
}

void LogCapture::clear() { static_cast<MemorySink&>(*sink_).reset(); }

}  // namespace gleanstack::testing
