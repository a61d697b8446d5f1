#include "gleanstack/browser/cdp_client.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <thread>
#include <unordered_map>

#include "gleanstack/browser/cdp_socket.h"
#include "gleanstack/browser/json_reader.h"
#include "gleanstack/core/interrupt.h"
#include "gleanstack/core/text.h"
#include "gleanstack/core/values.h"
#include "gleanstack/utils/http.h"
#include "gleanstack/utils/url.h"

namespace gleanstack::browser::cdp {
using Clock = std::chrono::steady_clock;

namespace {

// Replies from this size on are read into the connection's reused memory and handed over
// whole; smaller ones are copied out of it. Memory larger than the second bound is not kept.
constexpr std::size_t kLargeReply = std::size_t{64} << 10;
constexpr std::size_t kKeptReply = std::size_t{32} << 20;

std::string cut_for_message(const std::string& text) {
  return char_count(text) > 200 ? cut_chars(text, 200) + "..." : text;
}

// The reply's "error" as a CommandError.
[[noreturn]] void raise_command_error(const Json& error) {
  std::string text = error.is_object() ? text_form(value_or(error, "message", "")) : "";
  if (text.empty()) text = text_form(error);
  const Json data = error.is_object() ? value_or(error, "data", nullptr) : Json(nullptr);
  if (data.is_string() && !data.get_ref<const std::string&>().empty()) {
    text += " (" + data.get<std::string>() + ")";
  }
  const Json code = error.is_object() ? value_or(error, "code", 0) : Json(0);
  throw CommandError(text, code.is_number_integer() ? code.get<std::int64_t>() : 0);
}

}  // namespace

// One spare buffer: the largest given back, for the connection's next read.
class ReplyMemory {
 public:
  void give_back(std::string& text) {
    if (text.capacity() < kLargeReply || text.capacity() > kKeptReply) return;
    text.clear();
    std::lock_guard lock(mutex_);
    if (text.capacity() > spare_.capacity()) spare_.swap(text);
  }

  // Swaps the spare into `inbox` when it is larger.
  void lend(std::string& inbox) {
    std::lock_guard lock(mutex_);
    if (spare_.capacity() > inbox.capacity()) inbox.swap(spare_);
  }

 private:
  std::mutex mutex_;
  std::string spare_;
};

RawReply::~RawReply() {
  if (memory) memory->give_back(text);
}

Endpoint Endpoint::parse(const std::string& address) {
  const utils::UrlParts parts = utils::urlsplit(address);
  if (parts.scheme != "http" || parts.hostname().empty()) {
    throw ValueError("DevTools endpoint must be an http://host:port address, not '" + address +
                     "'");
  }
  return Endpoint{.host = parts.hostname(), .port = parts.port().value_or(80)};
}

// One open WebSocket. A caller waiting for a reply reads the socket itself while no one else
// does, handing other callers' replies over and running event handlers as messages come; a
// thread of the connection reads only while no caller waits, so events never pile up. One
// reader at a time holds the reading turn (`reading`). A caller that reads waits on the socket,
// woken by messages, an interrupt or the socket's end, and looks at the connection's state
// every second (another thread may have found it broken); callers that wait for the turn look
// again every 50 ms. The connection's thread has a signal of its own, so that the hand-overs
// between callers do not wake it.
struct Tab::Connection {
  struct Slot {
    bool done = false;
    std::string reply;
    std::string error;  // why the reply could not be read
  };

  Connection(const Options& options, std::shared_ptr<EventHandlers> handlers,
             const Endpoint& endpoint, const std::string& path)
      : options(options),
        handlers(std::move(handlers)),
        socket(endpoint.host, endpoint.port, path, options.connect_timeout,
               options.max_message_bytes) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw ConnectionError("cannot make a pipe");
    wake_read = fds[0];
    wake_write = fds[1];
    is_open = true;
    reader = std::thread([this] { read_while_idle(); });
  }

  ~Connection() {
    shutdown();
    ::close(wake_read);
    ::close(wake_write);
  }

  // Sends `message` (a command with `id`) and answers the text of its reply.
  std::string call(std::int64_t id, const std::string& message, const std::string& method,
                   std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    bool wake = false;
    {
      std::lock_guard lock(mutex);
      if (!is_open) throw closed_error();
      pending.emplace(id, Slot{});
      ++callers;
      wake = idle_polling;
    }
    if (wake) wake_reader();
    struct Leave {
      Connection& c;
      std::int64_t id;
      ~Leave() {
        bool wake_idle = false;
        {
          std::lock_guard lock(c.mutex);
          c.pending.erase(id);
          if (--c.callers == 0) {
            c.last_call_end = Clock::now();
            wake_idle = c.idle_waiting;
          }
        }
        // Outside the lock, so that the woken thread does not wait for it.
        if (wake_idle) c.idle_cv.notify_all();
      }
    } leave{*this, id};

    try {
      socket.send_text(message, deadline);
    } catch (const ConnectionError& e) {
      fail(e.what());
      std::lock_guard lock(mutex);
      throw closed_error();
    }
    for (;;) {
      check_interrupt();
      const auto now = Clock::now();
      {
        std::unique_lock lock(mutex);
        Slot& slot = pending[id];
        if (slot.done) return take_reply(slot, method);
        if (!is_open) throw closed_error();
        if (now >= deadline) {
          throw TimeoutError("CDP command " + method + " got no reply within " +
                             std::to_string(timeout.count()) + " ms");
        }
        if (reading) {
          // Another reader has the turn: it hands the reply over or gives the turn back.
          cv.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(50)));
          continue;
        }
        reading = true;
      }
      read_one(std::min(deadline, now + std::chrono::seconds(1)), true);
      give_turn_back();
    }
  }

  // Sends a message whose reply nobody waits for.
  void post(const std::string& message) {
    {
      std::lock_guard lock(mutex);
      if (!is_open) return;
    }
    try {
      socket.send_text(message, Clock::now() + options.command_timeout);
    } catch (const ConnectionError& e) {
      fail(e.what());
    }
  }

  bool connected() {
    std::lock_guard lock(mutex);
    return is_open;
  }

  // Closes the WebSocket (politely when possible); callers still waiting fail.
  void shutdown() noexcept {
    {
      std::lock_guard lock(mutex);
      if (stopping) return;
      stopping = true;
    }
    fail("connection stopped");
    socket.close(Clock::now() + options.connect_timeout);
    wake_reader();
    if (reader.joinable()) reader.join();
  }

  // Reads one message and hands it on; the caller has the reading turn.
  void read_one(Clock::time_point until, bool watch_interrupt) {
    // The inbox is empty unless it holds the fragments of a message so far.
    if (inbox.empty() && inbox.capacity() < kLargeReply) memory->lend(inbox);
    std::string why;
    switch (socket.read(inbox, until, watch_interrupt, why)) {
      case WebSocket::Read::kMessage:
        dispatch();
        inbox.clear();
        if (inbox.capacity() > kKeptReply) std::string().swap(inbox);
        return;
      case WebSocket::Read::kClosed:
        fail(why);
        return;
      case WebSocket::Read::kTimeout:
      case WebSocket::Read::kInterrupt:
        return;
    }
  }

  void give_turn_back() {
    bool wake_idle = false;
    {
      std::lock_guard lock(mutex);
      reading = false;
      wake_idle = callers == 0 && idle_waiting;
    }
    cv.notify_all();
    if (wake_idle) idle_cv.notify_all();
  }

  // The reply's text, or the error of a reply that could not be read.
  static std::string take_reply(Slot& slot, const std::string& method) {
    if (!slot.error.empty()) {
      throw ConnectionError("CDP reply to " + method + " could not be read: " + slot.error);
    }
    return std::move(slot.reply);
  }

  // Hands the message in `inbox` on: a large reply takes the inbox's memory with it.
  void dispatch() {
    const std::string& message = inbox;
    MessageHead head;
    try {
      head = read_message_head(message);
    } catch (const JsonDecodeError& e) {
      // Not a protocol message: whoever waits gets the error now rather than a time-out.
      fail_waiting(e.what());
      return;
    }
    if (head.id) {
      std::lock_guard lock(mutex);
      const auto it = pending.find(*head.id);
      if (it == pending.end()) return;  // its caller gave up
      if (inbox.size() >= kLargeReply) {
        it->second.reply = std::move(inbox);
      } else {
        it->second.reply = inbox;
      }
      it->second.done = true;
      cv.notify_all();
      return;
    }
    if (head.method) on_event(*head.method, message);
  }

  void on_event(const std::string& method, const std::string& message) {
    std::vector<EventHandler> called;
    {
      std::lock_guard lock(handlers->mutex);
      const auto it = handlers->by_method.find(method);
      if (it == handlers->by_method.end()) return;
      called = it->second;
    }
    Json params = Json::object();
    try {
      if (const auto text = json_member(message, {"params"})) params = decode_json(*text);
    } catch (const JsonDecodeError&) {
      return;
    }
    for (const auto& handler : called) {
      try {
        handler(params);
      } catch (...) {  // a handler's failure must not end the connection
      }
    }
  }

  // While no caller waits, reads what comes (events), so the browser never waits on us.
  void read_while_idle() {
    // Calls tend to follow each other closely: the socket is left to them until this long
    // has passed since the last one ended. Calls ending meanwhile do not wake this thread.
    constexpr auto kQuiet = std::chrono::milliseconds(20);
    for (;;) {
      {
        std::unique_lock lock(mutex);
        for (;;) {
          if (stopping || !is_open) return;
          if (callers > 0 || reading) {
            idle_waiting = true;
            idle_cv.wait(lock);
            idle_waiting = false;
            continue;
          }
          const auto quiet_until = last_call_end + kQuiet;
          if (Clock::now() >= quiet_until) break;
          idle_cv.wait_until(lock, quiet_until);
        }
        reading = true;
      }
      // Messages a caller's read left in the buffer come first.
      if (socket.message_buffered()) {
        read_one(Clock::now(), false);
        give_turn_back();
        continue;
      }
      {
        std::lock_guard lock(mutex);
        reading = false;
        cv.notify_all();
        if (callers > 0) continue;  // the caller reads
        idle_polling = true;
      }
      pollfd fds[2] = {{socket.fd(), POLLIN, 0}, {wake_read, POLLIN, 0}};
      const int ready = ::poll(fds, 2, 1000);
      {
        std::lock_guard lock(mutex);
        idle_polling = false;
      }
      if (ready <= 0) continue;
      if (fds[1].revents != 0) {
        char sink[64];
        while (::read(wake_read, sink, sizeof sink) > 0) {
        }
      }
      if (fds[0].revents == 0) continue;
      {
        std::lock_guard lock(mutex);
        if (stopping || !is_open || callers > 0 || reading) continue;  // a caller reads
        reading = true;
      }
      // Something came: the rest of a message follows at once, or a caller reads it later.
      read_one(Clock::now() + std::chrono::milliseconds(50), false);
      give_turn_back();
    }
  }

  void wake_reader() {
    const char byte = 1;
    [[maybe_unused]] const auto n = ::write(wake_write, &byte, 1);
  }

  // Marks the connection broken and fails every waiting call.
  void fail(const std::string& reason) noexcept {
    std::lock_guard lock(mutex);
    if (failure.empty()) failure = reason;
    is_open = false;
    cv.notify_all();
    idle_cv.notify_all();
  }

  // Fails the calls waiting now, the connection staying open.
  void fail_waiting(const std::string& reason) {
    std::lock_guard lock(mutex);
    for (auto& [id, slot] : pending) {
      if (slot.done) continue;
      slot.error = reason;
      slot.done = true;
    }
    cv.notify_all();
  }

  // The error of a closed connection; the caller holds `mutex`.
  ConnectionError closed_error() const {
    return ConnectionError(failure.empty() ? "CDP connection is not open"
                                           : "CDP connection closed: " + failure);
  }

  Options options;
  std::shared_ptr<EventHandlers> handlers;
  WebSocket socket;
  int wake_read = -1;
  int wake_write = -1;
  std::thread reader;

  std::string inbox;  // the reader's, while it has the turn
  const std::shared_ptr<ReplyMemory> memory = std::make_shared<ReplyMemory>();

  std::mutex mutex;                 // guards the fields below
  std::condition_variable cv;       // callers: a reply came, the reading turn is free
  std::condition_variable idle_cv;  // the connection's thread: the calls are over
  bool idle_waiting = false;        // the connection's thread waits for the calls to end
  Clock::time_point last_call_end;
  bool is_open = false;
  bool stopping = false;
  bool reading = false;       // someone has the reading turn
  bool idle_polling = false;  // the connection's thread waits on the socket
  std::string failure;
  std::unordered_map<std::int64_t, Slot> pending;
  int callers = 0;
  std::int64_t next_id = 0;
};

std::string Tab::command_text(std::int64_t id, const std::string& method, const Json& params) {
  std::string text = "{\"id\":" + std::to_string(id) + ",\"method\":" + json_compact(Json(method)) +
                     ",\"params\":";
  text += params.is_null() ? "{}" : json_compact(params);
  text += '}';
  return text;
}

Tab::Tab(Endpoint endpoint, std::string id, std::string websocket_path, Options options)
    : endpoint_(std::move(endpoint)),
      id_(std::move(id)),
      path_(std::move(websocket_path)),
      options_(options) {}

Tab::~Tab() { stop(); }

void Tab::start() {
  std::lock_guard lock(mutex_);
  if (connection_ && connection_->connected()) return;
  connection_.reset();
  connection_ = std::make_shared<Connection>(options_, handlers_, endpoint_, path_);
}

void Tab::stop() {
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard lock(mutex_);
    connection.swap(connection_);
  }
  if (connection) connection->shutdown();
}

bool Tab::connected() const {
  std::lock_guard lock(mutex_);
  return connection_ && connection_->connected();
}

void Tab::on_event(const std::string& method, std::function<void(const Json& params)> handler) {
  std::lock_guard lock(handlers_->mutex);
  handlers_->by_method[method].push_back(std::move(handler));
}

void Tab::send_method(const std::string& method, const Json& params) {
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard lock(mutex_);
    connection = connection_;
  }
  if (!connection) return;
  std::int64_t id = 0;
  {
    std::lock_guard lock(connection->mutex);
    id = ++connection->next_id;
  }
  connection->post(command_text(id, method, params));
}

Json Tab::call_method(const std::string& method, const Json& params) {
  return call_method(method, params, options_.command_timeout);
}

Json Tab::call_method(const std::string& method, const Json& params,
                      std::chrono::milliseconds timeout) {
  const RawReply reply = call_method_raw(method, params, timeout);
  if (reply.result_size == 0) return Json::object();
  try {
    return decode_json(reply.result());
  } catch (const JsonDecodeError& e) {
    throw ConnectionError("CDP reply to " + method + " could not be read: " + e.what());
  }
}

RawReply Tab::call_method_raw(const std::string& method, const Json& params) {
  return call_method_raw(method, params, options_.command_timeout);
}

RawReply Tab::call_method_raw(const std::string& method, const Json& params,
                              std::chrono::milliseconds timeout) {
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard lock(mutex_);
    connection = connection_;
  }
  if (!connection) throw ConnectionError("CDP tab is not started");
  std::int64_t id = 0;
  {
    std::lock_guard lock(connection->mutex);
    id = ++connection->next_id;
  }
  RawReply reply;
  reply.memory = connection->memory;
  reply.text = connection->call(id, command_text(id, method, params), method, timeout);
  Json error;
  try {
    // A reply holds "result" or "error": the search ends at its result, and only a failed
    // reply is read further.
    if (const auto result = json_member(reply.text, {"result"})) {
      reply.result_at = static_cast<std::size_t>(result->data() - reply.text.data());
      reply.result_size = result->size();
      return reply;
    }
    const auto found = json_member(reply.text, {"error"});
    if (!found) return reply;
    error = decode_json(*found);
  } catch (const JsonDecodeError& e) {
    throw ConnectionError("CDP reply to " + method + " could not be read: " + e.what());
  }
  raise_command_error(error);
}

Browser::Browser(std::string endpoint, Options options)
    : endpoint_(std::move(endpoint)), options_(options) {}

Json Browser::discovery(const std::string& method, const std::string& path) {
  utils::HttpRequest request;
  request.method = method;
  request.url = endpoint_ + path;
  request.timeout = options_.http_timeout;
  request.connect_timeout = options_.http_timeout;
  request.follow_redirects = false;
  const utils::HttpResponse response = utils::http_request(request);
  if (response.status != 200) {
    throw RuntimeError("DevTools endpoint answered " + std::to_string(response.status) + " to " +
                       method + " " + path + ": " + cut_for_message(strip(response.body)));
  }
  if (auto parsed = try_parse_json(response.body)) return std::move(*parsed);
  return Json(response.body);
}

Json Browser::version() { return discovery("GET", "/json/version"); }

std::shared_ptr<Tab> Browser::new_tab() {
  const Endpoint endpoint = Endpoint::parse(endpoint_);
  const Json target = discovery("PUT", "/json/new?about:blank");
  const Json id = value_or(target, "id", nullptr);
  const Json ws_url = value_or(target, "webSocketDebuggerUrl", nullptr);
  if (!id.is_string() || !ws_url.is_string()) {
    throw RuntimeError("DevTools endpoint gave no usable target for a new tab: " +
                       cut_for_message(json_compact(target)));
  }
  // Only the path is taken: the connection always goes to the endpoint's own host and port.
  const utils::UrlParts parts = utils::urlsplit(ws_url.get<std::string>());
  std::string path = parts.path;
  if (!parts.query.empty()) path += "?" + parts.query;
  if (!path.starts_with('/')) {
    throw RuntimeError("DevTools endpoint gave an unusable WebSocket address: " +
                       ws_url.get<std::string>());
  }
  return std::make_shared<Tab>(endpoint, id.get<std::string>(), path, options_);
}

void Browser::close_tab(const Tab& tab) {
  discovery("GET", "/json/close/" + utils::quote(tab.id(), ""));
}

}  // namespace gleanstack::browser::cdp
