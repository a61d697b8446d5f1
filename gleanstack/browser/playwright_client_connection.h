// The Playwright driver process and the message connection to it: 4-byte little-endian
// length-prefixed JSON over the driver's pipes, replies routed by id, and the table of the
// driver's objects kept from __create__, __adopt__ and __dispose__.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "gleanstack/core/json.h"

namespace gleanstack::browser::playwright {

// An error answered by the driver (or the loss of the driver). what() is the driver's own
// message, followed by its call log when it sent one.
class PlaywrightError : public std::runtime_error {
 public:
  explicit PlaywrightError(const std::string& message, std::string name = "Error",
                           std::string stack = {}, std::vector<std::string> log = {});

  // The driver's error class: "Error", "TimeoutError", "TargetClosedError", ...
  const std::string& name() const { return name_; }
  // The driver's message without the call log.
  const std::string& message() const { return message_; }
  const std::string& stack() const { return stack_; }
  const std::vector<std::string>& call_log() const { return log_; }

 private:
  std::string name_;
  std::string message_;
  std::string stack_;
  std::vector<std::string> log_;
};

// The driver's "TimeoutError".
class PlaywrightTimeoutError : public PlaywrightError {
 public:
  using PlaywrightError::PlaywrightError;
};

// Decodes one driver message: well-formed JSON directly, anything else (invalid UTF-8, lone
// surrogate escapes) by the shared lenient decoder. Throws JsonDecodeError on bad JSON, on
// nesting deeper than 1,000 levels and on numbers beyond a double.
Json decode_message(std::string_view text);

// Where the driver lives and how it is run.
struct PlaywrightOptions {
  // Absolute path of node; by default the one found when the project was configured.
  std::string node_path = default_node_path();
  // Absolute path of playwright-core's cli.js; by default the one under the source tree.
  std::string cli_path = default_cli_path();
  // Called on the stderr reader thread with each line the driver writes to stderr;
  // when empty, the line is logged at debug level with the prefix "[playwright] ".
  std::function<void(const std::string&)> on_stderr_line;
  // Time-out of navigation and element actions, as Playwright's own default (0: none).
  double default_timeout_ms = 30000;
  // Time-out of launching a browser (0: none).
  double launch_timeout_ms = 30000;
  // Browser executable for launches that name none.
  std::string chromium_executable = "/usr/bin/chromium";
  // How long stop() waits for the driver to end by itself before signalling it.
  std::chrono::milliseconds stop_grace{10000};

  static std::string default_node_path();
  static std::string default_cli_path();
};

class DriverProcess;

// One running driver and the objects it reported. Used from one thread at a time.
class Connection {
 public:
  // Starts the driver process (absolute paths only, no search on PATH).
  explicit Connection(PlaywrightOptions options = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends "initialize" and answers the guid of the Playwright root object.
  std::string initialize(const std::string& sdk_language = "python");

  // Calls `method` on object `guid` and waits for its reply; answers the result map ({} when
  // the reply has none). Events that arrive meanwhile are applied first, in order. A reply
  // with an error raises PlaywrightError (PlaywrightTimeoutError for "TimeoutError").
  // `timeout_ms` goes into the call's metadata.
  Json call(const std::string& guid, const std::string& method, Json params = Json::object(),
            std::optional<double> timeout_ms = std::nullopt);

  // The two halves of call(), so that several calls can be on their way at once: start_call
  // sends and answers the call's id; finish_call waits for that reply (keeping replies to
  // other started calls) and answers or raises as call() does; forget_call drops a started
  // call whose reply is no longer wanted.
  std::int64_t start_call(const std::string& guid, const std::string& method,
                          Json params = Json::object(),
                          std::optional<double> timeout_ms = std::nullopt);
  Json finish_call(std::int64_t id);
  void forget_call(std::int64_t id) { pending_.erase(id); }

  // Applies the events that the driver has sent so far, without waiting for more (an address
  // read between calls then sees the navigations that happened meanwhile).
  void poll_events();

  // Stops the driver (closing its input first so it can close its browsers) and reaps it.
  // Idempotent; later calls raise PlaywrightError.
  void close();
  bool closed() const { return closed_; }

  // The object table.
  bool has_object(const std::string& guid) const;
  // The object's type ("Page", "Frame", ...); throws PlaywrightError when it is unknown.
  const std::string& object_type(const std::string& guid) const;
  // The object's initializer, kept current by the events that change it (a frame's "url"
  // and "name" after "navigated").
  const Json& initializer(const std::string& guid) const;
  // The guid of the object's parent ("" for the root's children).
  const std::string& parent_of(const std::string& guid) const;
  std::vector<std::string> children_of(const std::string& guid) const;
  std::size_t object_count() const { return objects_.size(); }
  // Frames of a page in Playwright's order: the main frame, then attached frames.
  std::vector<std::string> page_frames(const std::string& page_guid) const;

  // Observers of every event after the table applied it.
  using EventHandler =
      std::function<void(const std::string& guid, const std::string& method, const Json& params)>;
  void add_event_handler(EventHandler handler);

  const PlaywrightOptions& options() const { return options_; }
  // Process id of the driver, -1 once it was reaped.
  pid_t driver_pid() const;
  // The driver's private temporary folder (its TMPDIR); "" once removed.
  std::string driver_temp_dir() const;

 private:
  struct Entry {
    std::string type;
    std::string parent;
    Json initializer;
    std::vector<std::string> children;
  };

  void send(const Json& message);
  Json read_message();
  // Whether the buffer holds a whole message (or the length of one that is too long).
  bool message_ready() const;
  void dispatch(Json& message);
  void apply_event(const std::string& guid, const std::string& method, Json& params);
  void create_object(const std::string& parent, Json& params);
  void adopt_object(const std::string& parent, const std::string& guid);
  void dispose_object(const std::string& guid);
  [[noreturn]] void fail_closed();
  const Entry& entry(const std::string& guid) const;

  PlaywrightOptions options_;
  std::unique_ptr<DriverProcess> process_;
  bool closed_ = false;
  std::string lost_;  // why the driver is gone, once it is
  std::int64_t last_id_ = 0;
  // Calls waiting for their reply (null until it came); replies to other ids are dropped.
  std::unordered_map<std::int64_t, Json> pending_;
  std::unordered_map<std::string, Entry> objects_;
  std::unordered_map<std::string, std::vector<std::string>> page_frames_;
  std::vector<EventHandler> handlers_;
  std::vector<char> buffer_;  // bytes read from the driver: [buffer_pos_, buffer_end_)
  std::size_t buffer_pos_ = 0;
  std::size_t buffer_end_ = 0;
};

}  // namespace gleanstack::browser::playwright
