// Named loggers for the C libraries in the process, and the bridge that forwards what reaches
// their root into the package logger.
//
// The C libraries write through their own channels: GLib's g_log (libvips among its users),
// libxml2's error handler, libpq notices and libcurl's debug callback. Each channel feeds a
// named logger ("glib.<domain>", "libxml2", "libpq", "curl"); named loggers pass records to
// their handlers and, while they propagate, to those of their ancestors up to the root.
// InterceptHandler::install puts the bridge on the root; from then on every record that
// reaches the root is written by the package logger.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace gleanstack::logging {

// Levels by number.
inline constexpr int kNotSet = 0;
inline constexpr int kDebug = 10;
inline constexpr int kInfo = 20;
inline constexpr int kWarning = 30;
inline constexpr int kError = 40;
inline constexpr int kCritical = 50;

// The name of a level ("WARNING"), or "Level <n>" for a level without one.
std::string level_name(int level);
// The level registered under an exact name; ValueError "Unknown level: '<name>'" otherwise.
int level_from_name(std::string_view name);
// Registers a name for a level (a custom level).
void add_level_name(int level, std::string name);

// One log record.
struct LogRecord {
  std::string name;  // the logger's name
  int levelno = kNotSet;
  std::string levelname;
  std::string message;
  std::exception_ptr exc_info;  // the exception logged with the record, if any
  // The code that wrote the record; empty for records from a C library's channel.
  std::string file;
  std::string function;
  unsigned line = 0;
};

// The code that writes a record. As a default argument, current() is the caller's: its
// builtins are GCC's and Clang's alike (std::source_location needs one that Clang 14 lacks).
struct CodeSite {
  const char* file = "";
  const char* function = "";
  unsigned line = 0;

  static constexpr CodeSite current(const char* file = __builtin_FILE(),
                                    const char* function = __builtin_FUNCTION(),
                                    unsigned line = __builtin_LINE()) noexcept {
    return {file, function, line};
  }
};

// A record handler. Records below its level are ignored.
class Handler {
 public:
  virtual ~Handler() = default;
  // Emits the record when its level is at least the handler's.
  void handle(const LogRecord& record);
  // Writes one record.
  virtual void emit(const LogRecord& record) = 0;

  int level = kNotSet;
};

// A logger in the dotted-name tree. Obtained with get_named_logger; lives for the process.
class NamedLogger {
 public:
  explicit NamedLogger(std::string name, int level = kNotSet);
  NamedLogger(const NamedLogger&) = delete;
  NamedLogger& operator=(const NamedLogger&) = delete;

  const std::string& name() const { return name_; }

  void set_level(int level);
  // A level by name; ValueError for an unknown name.
  void set_level(std::string_view level);
  int level() const;
  // The first level set on this logger or an ancestor; the root's when none is.
  int effective_level() const;

  bool propagate() const;
  void set_propagate(bool propagate);

  std::vector<std::shared_ptr<Handler>> handlers() const;
  void set_handlers(std::vector<std::shared_ptr<Handler>> handlers);
  void add_handler(std::shared_ptr<Handler> handler);

  // The nearest existing ancestor, the root for a top-level name, null for the root.
  NamedLogger* parent() const;

  // Writes a record when `level` is enabled: to this logger's handlers and, while loggers
  // propagate, to their ancestors'. Records that meet no handler go to standard error from
  // WARNING up. `where` is the caller's code.
  void log(int level, std::string message, std::exception_ptr exc_info = nullptr,
           CodeSite where = CodeSite::current());
  void debug(std::string message, CodeSite where = CodeSite::current());
  void info(std::string message, CodeSite where = CodeSite::current());
  void warning(std::string message, CodeSite where = CodeSite::current());
  void error(std::string message, CodeSite where = CodeSite::current());
  void critical(std::string message, CodeSite where = CodeSite::current());

  // Passes a finished record up the tree (the C-library channels use it).
  void handle(const LogRecord& record);

 private:
  std::string name_;
  int level_ = kNotSet;
  bool propagate_ = true;
  std::vector<std::shared_ptr<Handler>> handlers_;
};

// The logger of a dotted name, made on first use; "" and "root" give the root logger
// (level WARNING until set).
NamedLogger& get_named_logger(std::string_view name);
NamedLogger& root_logger();

// The loggers of the C libraries, which the bridge empties and sets to propagate:
// "glib", "libxml2", "libpq", "curl".
const std::vector<std::string>& library_logger_names();

// The bridge: writes each record with the package logger.
class InterceptHandler : public Handler {
 public:
  // The package logger's level of the record's level name (INFO when it has none), the
  // record's origin and its exception.
  void emit(const LogRecord& record) override;

  // Puts one new bridge on the root in place of its handlers, sets the root's level (the name
  // upper-cased; ValueError for an unknown one, after the handlers were replaced), empties the
  // library loggers and makes them propagate, and attaches the GLib and libxml2 channels.
  static void install(std::string_view level = "INFO");
};

// libpq's notice channel, for PQsetNoticeProcessor(conn, pq_notice_relay, nullptr): writes the
// notice to "libpq" at the level of its severity (WARNING, else INFO; DEBUG for DEBUG).
void pq_notice_relay(void* arg, const char* message);

// libcurl's debug channel, for CURLOPT_DEBUGFUNCTION (with CURLOPT_VERBOSE): writes
// informational text to "curl" at DEBUG. Headers and data are never forwarded: they carry
// cookies and keys.
int curl_debug_relay(CURL* handle, curl_infotype type, char* data, std::size_t size, void* userptr);

}  // namespace gleanstack::logging
