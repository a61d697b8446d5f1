/*
 * Writes the package's log lines through one spdlog logger, created on first use and shared by the
 * handles that get_logger and bind give out. The level methods of Logger go through write, which
 * filters by the backend's level, adds the bound context and, on request, the text of the
 * exception being handled, then passes the result on as one message. A level or sink changed on
 * the backend therefore affects those handles together.
 */
#include "gleanstack/logging/manager.h"

#include <cxxabi.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <exception>
#include <typeinfo>

#include "gleanstack/core/errors.h"

namespace gleanstack::logging {
namespace {

std::string demangle(const char* name) {
  int status = 0;
  // __cxa_demangle allocates with malloc, hence free as the deleter.
  std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                   &std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

}  // namespace

std::string current_exception_text() {
  const std::exception_ptr ep = std::current_exception();
  if (!ep) return {};
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    // typeid on the reference gives the thrown type, so a runtime_error reads "std::runtime_error:
    // ..." and not "std::exception: ...".
    return demangle(typeid(e).name()) + ": " + e.what();
  } catch (const Interrupted& e) {
    return std::string("Interrupted: ") + e.what();
  } catch (...) {
    return "unknown exception";
  }
}

std::shared_ptr<spdlog::logger> package_backend() {
  static const std::shared_ptr<spdlog::logger> backend = [] {
    auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
    auto logger = std::make_shared<spdlog::logger>("gleanstack", sink);
    logger->set_pattern("%Y-%m-%d %H:%M:%S.%e | %^%-8l%$ | %v");
    logger->set_level(spdlog::level::info);
    logger->flush_on(spdlog::level::warn);
    return logger;
  }();
  return backend;
}

const Logger& get_logger() {
  static const Logger logger(package_backend());
  return logger;
}

Logger::Logger(std::shared_ptr<spdlog::logger> backend, Json context)
    : backend_(std::move(backend)), context_(std::move(context)) {}

void Logger::write(int level, std::string_view text, bool exc_info) const {
  // The number is spdlog's own, such as 3 for warn, not the 10 to 50 of the named loggers.
  const auto lvl = static_cast<spdlog::level::level_enum>(level);
  if (!backend_->should_log(lvl)) return;
  std::string line(text);
  if (!context_.is_null()) line += " | params=" + json_compact(context_);
  if (exc_info) {
    const std::string exc = current_exception_text();
    if (!exc.empty()) line += "\n" + exc;
  }
  backend_->log(lvl, spdlog::string_view_t(line.data(), line.size()));
}

void Logger::debug(std::string_view text) const { write(spdlog::level::debug, text, false); }
void Logger::info(std::string_view text) const { write(spdlog::level::info, text, false); }
void Logger::warning(std::string_view text, bool exc_info) const {
  write(spdlog::level::warn, text, exc_info);
}
void Logger::error(std::string_view text, bool exc_info) const {
  write(spdlog::level::err, text, exc_info);
}
void Logger::critical(std::string_view text, bool exc_info) const {
  write(spdlog::level::critical, text, exc_info);
}

// The new context replaces this logger's; the two are not merged.
Logger Logger::bind(Json params) const { return Logger(backend_, std::move(params)); }

}  // namespace gleanstack::logging
