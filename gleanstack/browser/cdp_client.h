// A Chrome DevTools Protocol client: the browser's HTTP discovery endpoint opens and closes
// tabs; each tab speaks the protocol over its own WebSocket.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "gleanstack/core/errors.h"
#include "gleanstack/core/json.h"

namespace gleanstack::browser::cdp {

struct Options {
  std::chrono::milliseconds http_timeout{10000};           // each discovery request
  std::chrono::milliseconds connect_timeout{10000};        // WebSocket connect, handshake and close
  std::chrono::milliseconds command_timeout{120000};       // default wait for a command's reply
  std::size_t max_message_bytes = std::size_t{256} << 20;  // largest message taken from the browser
};

// The browser rejected a command; what() is the browser's own message.
class CommandError : public RuntimeError {
 public:
  CommandError(const std::string& message, std::int64_t code)
      : RuntimeError(message), code_(code) {}
  std::int64_t code() const { return code_; }

 private:
  std::int64_t code_;
};

// The tab's connection is not open, could not be opened, or broke.
class ConnectionError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// Host and port of a debugging endpoint "http://host:port".
struct Endpoint {
  std::string host;
  int port = 80;
  // Parses the HTTP root address; throws ValueError for anything but http://host[:port].
  static Endpoint parse(const std::string& address);
};

// Memory of a connection's large replies, given back when a reply is done with and used for
// the next one, so that replies of several MB do not each land in new pages.
class ReplyMemory;

// A command's reply as the browser sent it, and where its result map lies in it. A large
// reply's memory goes back to its connection when the reply is destroyed.
struct RawReply {
  RawReply() = default;
  RawReply(RawReply&&) noexcept = default;
  RawReply& operator=(RawReply&&) noexcept = default;
  ~RawReply();

  std::string text;
  std::size_t result_at = 0;
  std::size_t result_size = 0;  // 0: the reply carries no result
  std::string_view result() const { return std::string_view(text).substr(result_at, result_size); }

  std::shared_ptr<ReplyMemory> memory;  // where the memory of `text` goes back to
};

// One page target and its protocol connection. call_method may be used from several threads
// at once; start and stop are not meant to race with each other.
class Tab {
 public:
  // The connection goes to `endpoint` with the request path `websocket_path`.
  Tab(Endpoint endpoint, std::string id, std::string websocket_path, Options options = {});
  ~Tab();
  Tab(const Tab&) = delete;
  Tab& operator=(const Tab&) = delete;

  const std::string& id() const { return id_; }
  const std::string& websocket_path() const { return path_; }

  // Opens the protocol connection (no-op when open); throws ConnectionError on failure.
  void start();
  // Closes the protocol connection; commands still waiting fail with ConnectionError.
  void stop();
  bool connected() const;

  // Calls `handler` with the parameters of every event `method` that arrives, on whichever
  // thread reads the connection at that moment (a caller waiting for its reply, or the
  // connection's own thread): it must not wait for a reply (send_method does not). Handlers
  // stay for every later connection of the tab. Events nobody handles are dropped.
  void on_event(const std::string& method, std::function<void(const Json& params)> handler);

  // Sends one command without waiting for its reply, which is dropped; nothing happens when
  // the connection is not open.
  void send_method(const std::string& method, const Json& params = Json::object());

  // Sends one command and waits for its reply. Answers the command's result map. Throws
  // CommandError when the browser rejects the command, ConnectionError when the connection is
  // not open or breaks or its reply cannot be read, TimeoutError when no reply comes in time;
  // an interrupt while waiting throws Interrupted.
  Json call_method(const std::string& method, const Json& params = Json::object());
  Json call_method(const std::string& method, const Json& params,
                   std::chrono::milliseconds timeout);

  // As call_method, but answers the reply as the browser sent it, unread, for callers that
  // take one value out of a large reply.
  RawReply call_method_raw(const std::string& method, const Json& params = Json::object());
  RawReply call_method_raw(const std::string& method, const Json& params,
                           std::chrono::milliseconds timeout);

 private:
  struct Connection;
  static std::string command_text(std::int64_t id, const std::string& method, const Json& params);
  using EventHandler = std::function<void(const Json& params)>;
  // Event handlers by method, shared with the connections.
  struct EventHandlers {
    std::mutex mutex;
    std::unordered_map<std::string, std::vector<EventHandler>> by_method;
  };

  Endpoint endpoint_;
  std::string id_;
  std::string path_;
  Options options_;
  mutable std::mutex mutex_;
  std::shared_ptr<Connection> connection_;
  std::shared_ptr<EventHandlers> handlers_ = std::make_shared<EventHandlers>();
};

// The browser behind a debugging endpoint. Nothing is contacted at construction. Safe to use
// from several threads.
class Browser {
 public:
  explicit Browser(std::string endpoint, Options options = {});

  const std::string& endpoint() const { return endpoint_; }
  const Options& options() const { return options_; }

  // The answer of /json/version.
  Json version();
  // Opens a new tab with a blank page; the tab is not yet started. Its WebSocket goes to this
  // endpoint's own host and port: only the path of the advertised address is used.
  std::shared_ptr<Tab> new_tab();
  // Closes the tab's page target in the browser.
  void close_tab(const Tab& tab);

 private:
  Json discovery(const std::string& method, const std::string& path);

  std::string endpoint_;
  Options options_;
};

}  // namespace gleanstack::browser::cdp
