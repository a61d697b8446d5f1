// The package logger: one structured logger for every module of the library.
#pragma once

#include <memory>
#include <string_view>

#include "gleanstack/core/json.h"

namespace spdlog {
class logger;
}

namespace gleanstack::logging {

// A handle on the package logger, optionally carrying bound context.
class Logger {
 public:
  explicit Logger(std::shared_ptr<spdlog::logger> backend, Json context = nullptr);

  void debug(std::string_view text) const;
  void info(std::string_view text) const;
  // With exc_info, the exception being handled is appended to the line.
  void warning(std::string_view text, bool exc_info = false) const;
  void error(std::string_view text, bool exc_info = false) const;
  void critical(std::string_view text, bool exc_info = false) const;

  // A logger whose lines carry `params` as context.
  Logger bind(Json params) const;

  const Json& context() const { return context_; }
  const std::shared_ptr<spdlog::logger>& backend() const { return backend_; }

 private:
  void write(int level, std::string_view text, bool exc_info) const;

  std::shared_ptr<spdlog::logger> backend_;
  Json context_;
};

// The package logger (writes to standard error; level "info" until the host changes it).
const Logger& get_logger();

// The spdlog logger behind it, for hosts and tests that add sinks or change the level.
std::shared_ptr<spdlog::logger> package_backend();

// Text of the exception being handled ("Type: message"), empty when none.
std::string current_exception_text();

}  // namespace gleanstack::logging
