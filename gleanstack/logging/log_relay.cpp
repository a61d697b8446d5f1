/*
 * Keeps a process-wide tree of named loggers and feeds it from the C libraries' own channels. A
 * relay callback picks a logger name and a level, emit_from_channel filters the message and builds
 * the record, and NamedLogger::handle carries it from logger to parent until one does not
 * propagate. InterceptHandler, once installed on the root, writes what arrives there with the
 * spdlog backend. The registry's mutex guards the level tables, the logger map and the loggers'
 * settings; it is not recursive, so code holding it must not call a function that locks it again.
 */
#include "gleanstack/logging/log_relay.h"

#include <glib.h>
#include <libxml/globals.h>
#include <libxml/xmlerror.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <map>
#include <mutex>

#include "gleanstack/core/errors.h"
#include "gleanstack/core/json.h"
#include "gleanstack/core/text.h"
#include "gleanstack/core/values.h"
#include "gleanstack/logging/manager.h"

namespace gleanstack::logging {
namespace {

struct Registry {
  std::mutex mutex;
  std::map<int, std::string> names{{kCritical, "CRITICAL"}, {kError, "ERROR"},
                                   {kWarning, "WARNING"},   {kInfo, "INFO"},
                                   {kDebug, "DEBUG"},       {kNotSet, "NOTSET"}};
  std::map<std::string, int, std::less<>> levels{
      {"CRITICAL", kCritical}, {"FATAL", kCritical}, {"ERROR", kError}, {"WARN", kWarning},
      {"WARNING", kWarning},   {"INFO", kInfo},      {"DEBUG", kDebug}, {"NOTSET", kNotSet}};
  // Entries are added but never erased, so the references from get_named_logger and the pointers
  // from parent stay valid while the registry lives.
  std::map<std::string, std::unique_ptr<NamedLogger>, std::less<>> loggers;
  NamedLogger root{"root", kWarning};
};

Registry& registry() {
  static Registry r;
  return r;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string trim_line_end(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// A record from a C library's channel: no origin in the caller's code.
void emit_from_channel(std::string_view logger_name, int level, std::string message) {
  NamedLogger& logger = get_named_logger(logger_name);
  // NamedLogger::handle does not look at the logger's level, so the check has to be made here.
  if (level < logger.effective_level()) return;
  LogRecord record;
  record.name = logger.name();
  record.levelno = level;
  record.levelname = level_name(level);
  record.message = std::move(message);
  logger.handle(record);
}

void glib_relay(const gchar* domain, GLogLevelFlags flags, const gchar* message, gpointer) {
  int level = kInfo;
  // The mask drops GLib's fatal and recursion bits, so a warning marked fatal still matches
  // G_LOG_LEVEL_WARNING.
  switch (flags & G_LOG_LEVEL_MASK) {
    case G_LOG_LEVEL_ERROR:
      // The names cross over: GLib ranks ERROR above CRITICAL, so its ERROR becomes 50 and its
      // CRITICAL 40.
      level = kCritical;
      break;
    case G_LOG_LEVEL_CRITICAL:
      level = kError;
      break;
    case G_LOG_LEVEL_WARNING:
      level = kWarning;
      break;
    case G_LOG_LEVEL_MESSAGE:
      level = kInfo;
      break;
    default:
      level = kDebug;
      break;  // INFO and DEBUG, which GLib hides by default
  }
  const std::string name =
      domain != nullptr && *domain != '\0' ? std::string("glib.") + domain : std::string("glib");
  emit_from_channel(name, level, message != nullptr ? message : "");
}

void attach_channels() {
  g_log_set_default_handler(&glib_relay, nullptr);
  // Per thread in libxml2: this thread now, threads that start using libxml2 later by default.
  xmlStructuredErrorFunc xml_relay = [](void*, auto error) {
    if (error == nullptr) return;
    const int level = error->level == XML_ERR_WARNING ? kWarning : kError;
    emit_from_channel("libxml2", level,
                      trim_line_end(error->message != nullptr ? error->message : ""));
  };
  xmlSetStructuredErrorFunc(nullptr, xml_relay);
  xmlThrDefSetStructuredErrorFunc(nullptr, xml_relay);
}

bool mentions_cookie(std::string_view text) {
  return ascii_lower(text).find("cookie") != std::string::npos;
}

}  // namespace

// ---- levels ----

std::string level_name(int level) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.names.find(level);
  return it != r.names.end() ? it->second : "Level " + std::to_string(level);
}

int level_from_name(std::string_view name) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.levels.find(name);
  if (it == r.levels.end())
    throw ValueError("Unknown level: " + repr_form(Json(std::string(name))));
  return it->second;
}

void add_level_name(int level, std::string name) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // The name is copied here before the next line moves it. An earlier name for the same number
  // still resolves, but level_name returns the newest.
  r.levels[name] = level;
  r.names[level] = std::move(name);
}

// ---- handlers and loggers ----

void Handler::handle(const LogRecord& record) {
  if (record.levelno >= level) emit(record);
}

NamedLogger::NamedLogger(std::string name, int level) : name_(std::move(name)), level_(level) {}

void NamedLogger::set_level(int level) {
  std::lock_guard lock(registry().mutex);
  level_ = level;
}

// level_from_name releases the mutex before the other overload takes it, and an unknown name
// throws with the old level still in place.
void NamedLogger::set_level(std::string_view level) { set_level(level_from_name(level)); }

int NamedLogger::level() const {
  std::lock_guard lock(registry().mutex);
  return level_;
}

int NamedLogger::effective_level() const {
  for (const NamedLogger* logger = this; logger != nullptr; logger = logger->parent()) {
    const int level = logger->level();
    // kNotSet defers to the parent: with "glib.VIPS" and "glib" unset and the root at 30, the
    // answer is 30.
    if (level != kNotSet) return level;
  }
  return kNotSet;
}

bool NamedLogger::propagate() const {
  std::lock_guard lock(registry().mutex);
  return propagate_;
}

void NamedLogger::set_propagate(bool propagate) {
  std::lock_guard lock(registry().mutex);
  propagate_ = propagate;
}

std::vector<std::shared_ptr<Handler>> NamedLogger::handlers() const {
  std::lock_guard lock(registry().mutex);
  // The copy lets handle run the handlers without the mutex, so an emit may itself use loggers,
  // and keeps them alive if set_handlers replaces the list meanwhile.
  return handlers_;
}

void NamedLogger::set_handlers(std::vector<std::shared_ptr<Handler>> handlers) {
  std::lock_guard lock(registry().mutex);
  handlers_ = std::move(handlers);
}

void NamedLogger::add_handler(std::shared_ptr<Handler> handler) {
  std::lock_guard lock(registry().mutex);
  handlers_.push_back(std::move(handler));
}

NamedLogger* NamedLogger::parent() const {
  Registry& r = registry();
  // Without this the root would be its own parent, and the walks in handle and effective_level
  // would not end.
  if (this == &r.root) return nullptr;
  std::lock_guard lock(r.mutex);
  std::string_view name = name_;
  // For "a.b.c" this tries "a.b", then "a", then falls to the root. Nothing is cached, so a nearer
  // ancestor created later becomes the parent on the next call.
  for (auto dot = name.rfind('.'); dot != std::string_view::npos; dot = name.rfind('.')) {
    name = name.substr(0, dot);
    if (auto it = r.loggers.find(name); it != r.loggers.end()) return it->second.get();
  }
  return &r.root;
}

void NamedLogger::handle(const LogRecord& record) {
  bool handled = false;
  // Ancestors' levels are not consulted: a record at 10 from a logger set to DEBUG reaches the
  // root's handlers though the root is at 30. From here on only the handlers' own levels count.
  for (NamedLogger* logger = this; logger != nullptr; logger = logger->parent()) {
    for (const auto& handler : logger->handlers()) {
      // Set even when the handler's level then ignores the record, which keeps it off standard
      // error.
      handled = true;
      handler->handle(record);
    }
    if (!logger->propagate()) break;
  }
  if (!handled && record.levelno >= kWarning) {
    std::fprintf(stderr, "%s\n", record.message.c_str());
  }
}

void NamedLogger::log(int level, std::string message, std::exception_ptr exc_info, CodeSite where) {
  if (level < effective_level()) return;
  LogRecord record;
  record.name = name_;
  record.levelno = level;
  record.levelname = level_name(level);
  record.message = std::move(message);
  record.exc_info = std::move(exc_info);
  record.file = where.file;
  record.function = where.function;
  record.line = where.line;
  handle(record);
}

void NamedLogger::debug(std::string message, CodeSite where) {
  // Passing where on matters: log's own default would name this line as the origin.
  log(kDebug, std::move(message), nullptr, where);
}
void NamedLogger::info(std::string message, CodeSite where) {
  log(kInfo, std::move(message), nullptr, where);
}
void NamedLogger::warning(std::string message, CodeSite where) {
  log(kWarning, std::move(message), nullptr, where);
}
void NamedLogger::error(std::string message, CodeSite where) {
  log(kError, std::move(message), nullptr, where);
}
void NamedLogger::critical(std::string message, CodeSite where) {
  log(kCritical, std::move(message), nullptr, where);
}

NamedLogger& root_logger() { return registry().root; }

NamedLogger& get_named_logger(std::string_view name) {
  Registry& r = registry();
  if (name.empty() || name == "root") return r.root;
  std::lock_guard lock(r.mutex);
  auto it = r.loggers.find(name);
  if (it == r.loggers.end()) {
    it = r.loggers.emplace(std::string(name), std::make_unique<NamedLogger>(std::string(name)))
             .first;
  }
  return *it->second;
}

const std::vector<std::string>& library_logger_names() {
  static const std::vector<std::string> names{"glib", "libxml2", "libpq", "curl"};
  return names;
}

// ---- the bridge ----

void InterceptHandler::emit(const LogRecord& record) {
  // spdlog answers off for names it lacks, so a record named "Level 45" is written as info despite
  // its number.
  spdlog::level::level_enum level = spdlog::level::from_str(ascii_lower(record.levelname));
  if (level == spdlog::level::off) level = spdlog::level::info;  // a name it does not know

  std::string text = record.message;
  if (record.exc_info) {
    // current_exception_text sees only an exception being handled, so the stored one is thrown
    // again and caught here.
    try {
      std::rethrow_exception(record.exc_info);
    } catch (...) {
      const std::string exc = current_exception_text();
      if (!exc.empty()) text += "\n" + exc;
    }
  }
  const spdlog::source_loc origin =
      record.file.empty() ? spdlog::source_loc{}
                          : spdlog::source_loc{record.file.c_str(), static_cast<int>(record.line),
                                               record.function.c_str()};
  // This overload takes text, not a format string, so braces in a message are written as they are.
  package_backend()->log(origin, level, spdlog::string_view_t(text.data(), text.size()));
}

void InterceptHandler::install(std::string_view level) {
  NamedLogger& root = root_logger();
  root.set_handlers({std::make_shared<InterceptHandler>()});
  root.set_level(ascii_upper(level));
  for (const auto& name : library_logger_names()) {
    NamedLogger& logger = get_named_logger(name);
    // A handler left here could write each record a second time beside the root's bridge.
    logger.set_handlers({});
    logger.set_propagate(true);
  }
  attach_channels();
}

// ---- channels that others attach ----

void pq_notice_relay(void* /*arg*/, const char* message) {
  std::string text = trim_line_end(message != nullptr ? message : "");
  int level = kInfo;
  // A text starting with "NOTICE" stays at INFO, as does a severity word in another language.
  if (starts_with(text, "WARNING")) {
    level = kWarning;
  } else if (starts_with(text, "DEBUG")) {
    level = kDebug;
  }
  emit_from_channel("libpq", level, std::move(text));
}

int curl_debug_relay(CURL* /*handle*/, curl_infotype type, char* data, std::size_t size,
                     void* /*userptr*/) {
  if (type != CURLINFO_TEXT || data == nullptr) return 0;
  // libcurl's data is not NUL-terminated, so the size bounds the copy.
  std::string text = trim_line_end(std::string(data, size));
  // Cookie notes carry cookie values.
  if (text.empty() || mentions_cookie(text)) return 0;
  emit_from_channel("curl", kDebug, std::move(text));
  return 0;
}

}  // namespace gleanstack::logging
