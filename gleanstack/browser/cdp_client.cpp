#include "gleanstack/browser/cdp_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <thread>
#include <unordered_map>

#include "gleanstack/core/interrupt.h"
#include "gleanstack/core/text.h"
#include "gleanstack/core/values.h"
#include "gleanstack/utils/http.h"
#include "gleanstack/utils/url.h"

namespace gleanstack::browser::cdp {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Waits for a future until the deadline, waking for interrupts. False on time-out.
template <typename T>
bool wait_until(std::future<T>& future, Clock::time_point deadline) {
  constexpr auto kSlice = std::chrono::milliseconds(50);
  while (true) {
    check_interrupt();
    const auto now = Clock::now();
    if (now >= deadline)
      return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    if (future.wait_for(std::min<Clock::duration>(kSlice, deadline - now)) ==
        std::future_status::ready) {
      return true;
    }
  }
}

std::string cut_for_message(const std::string& text) {
  return char_count(text) > 200 ? cut_chars(text, 200) + "..." : text;
}

}  // namespace

Endpoint Endpoint::parse(const std::string& address) {
  const utils::UrlParts parts = utils::urlsplit(address);
  if (parts.scheme != "http" || parts.hostname().empty()) {
    throw ValueError("DevTools endpoint must be an http://host:port address, not '" + address +
                     "'");
  }
  return Endpoint{.host = parts.hostname(), .port = parts.port().value_or(80)};
}

// One open WebSocket with its I/O thread. Replies are matched to waiting calls by id;
// events are dropped. All socket work runs on the I/O thread.
struct Tab::Connection {
  using Reply = std::promise<Json>;

  Connection(const Options& options, std::shared_ptr<EventHandlers> handlers)
      : options(options), handlers(std::move(handlers)) {}

  ~Connection() { shutdown(); }

  // Connects and shakes hands; throws ConnectionError.
  void open(const Endpoint& endpoint, const std::string& path) {
    thread = std::thread([this] { ioc.run(); });
    std::promise<void> ready;
    auto done = ready.get_future();
    auto fail_open = [this, &ready](const std::string& what, beast::error_code ec) {
      ready.set_exception(std::make_exception_ptr(ConnectionError(what + ": " + ec.message())));
    };
    asio::post(ioc, [&, this] {
      beast::get_lowest_layer(ws).expires_after(options.connect_timeout);
      resolver.async_resolve(
          endpoint.host, std::to_string(endpoint.port),
          [&, this](beast::error_code ec, const tcp::resolver::results_type& results) {
            if (ec) return fail_open("cannot resolve " + endpoint.host, ec);
            beast::get_lowest_layer(ws).async_connect(
                results, [&, this](beast::error_code ec, const tcp::endpoint&) {
                  if (ec) return fail_open("cannot connect to DevTools WebSocket", ec);
                  // Commands are small: send each at once.
                  beast::error_code ignored;
                  beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true), ignored);
                  beast::get_lowest_layer(ws).expires_after(options.connect_timeout);
                  const bool v6 = endpoint.host.find(':') != std::string::npos;
                  const std::string host = (v6 ? "[" + endpoint.host + "]" : endpoint.host) + ":" +
                                           std::to_string(endpoint.port);
                  ws.async_handshake(host, path, [&, this](beast::error_code ec) {
                    if (ec) return fail_open("DevTools WebSocket handshake failed", ec);
                    beast::get_lowest_layer(ws).expires_never();
                    websocket::stream_base::timeout timeouts{};
                    timeouts.handshake_timeout = options.connect_timeout;
                    timeouts.idle_timeout = websocket::stream_base::none();
                    timeouts.keep_alive_pings = false;
                    ws.set_option(timeouts);
                    ws.read_message_max(options.max_message_bytes);
                    ws.text(true);
                    {
                      std::lock_guard lock(mutex);
                      is_open = true;
                    }
                    read_next();
                    ready.set_value();
                  });
                });
          });
    });
    try {
      // The socket timer bounds every step but the name lookup; this bounds that too.
      if (!wait_until(done, Clock::now() + options.connect_timeout + std::chrono::seconds(1))) {
        shutdown();
        throw ConnectionError("DevTools WebSocket did not open in time");
      }
      done.get();
    } catch (...) {
      shutdown();
      throw;
    }
  }

  // Sends a message whose reply nobody waits for.
  void post(std::string message) {
    {
      std::lock_guard lock(mutex);
      if (!is_open) return;
    }
    asio::post(ioc, [this, message = std::move(message)]() mutable {
      outbox.push_back(std::move(message));
      if (outbox.size() == 1) write_next();
    });
  }

  // Sends one command; the returned future holds the whole reply.
  std::future<Json> send(std::int64_t id, std::string message) {
    Reply reply;
    auto future = reply.get_future();
    {
      std::lock_guard lock(mutex);
      if (!is_open) {
        throw ConnectionError(failure.empty() ? "CDP connection is not open"
                                              : "CDP connection closed: " + failure);
      }
      pending.emplace(id, std::move(reply));
    }
    asio::post(ioc, [this, message = std::move(message)]() mutable {
      outbox.push_back(std::move(message));
      if (outbox.size() == 1) write_next();
    });
    return future;
  }

  void forget(std::int64_t id) {
    std::lock_guard lock(mutex);
    pending.erase(id);
  }

  bool connected() {
    std::lock_guard lock(mutex);
    return is_open;
  }

  // Closes the WebSocket (politely when possible) and ends the I/O thread.
  void shutdown() noexcept {
    if (!thread.joinable()) return;
    fail("connection stopped");
    std::promise<void> closed;
    auto done = closed.get_future();
    asio::post(ioc, [this, &closed] {
      auto finish = [this, &closed] {
        beast::error_code ignored;
        beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws).close();
        resolver.cancel();
        closed.set_value();
      };
      if (ws.is_open()) {
        ws.async_close(websocket::close_code::normal, [finish](beast::error_code) { finish(); });
      } else {
        finish();
      }
    });
    work.reset();
    if (done.wait_for(options.connect_timeout + std::chrono::seconds(1)) !=
        std::future_status::ready) {
      ioc.stop();
    }
    thread.join();
  }

  void read_next() {
    ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
      if (ec) return fail(ec.message());
      const auto data = buffer.cdata();
      dispatch(std::string_view(static_cast<const char*>(data.data()), data.size()));
      buffer.consume(buffer.size());
      read_next();
    });
  }

  void write_next() {
    ws.async_write(asio::buffer(outbox.front()), [this](beast::error_code ec, std::size_t) {
      if (ec) {
        outbox.clear();
        return fail(ec.message());
      }
      outbox.pop_front();
      if (!outbox.empty()) write_next();
    });
  }

  void dispatch(std::string_view text) {
    auto message = try_parse_json(text);
    if (!message || !message->is_object()) return;
    const auto id = message->find("id");
    if (id == message->end() || !id->is_number_integer()) return on_event(*message);
    Reply reply;
    {
      std::lock_guard lock(mutex);
      const auto it = pending.find(id->get<std::int64_t>());
      if (it == pending.end()) return;  // its caller gave up
      reply = std::move(it->second);
      pending.erase(it);
    }
    reply.set_value(std::move(*message));
  }

  void on_event(const Json& message) {
    const auto method = message.find("method");
    if (method == message.end() || !method->is_string()) return;
    std::vector<EventHandler> called;
    {
      std::lock_guard lock(handlers->mutex);
      const auto it = handlers->by_method.find(method->get_ref<const std::string&>());
      if (it == handlers->by_method.end()) return;
      called = it->second;
    }
    static const Json kNoParams = Json::object();
    const auto params = message.find("params");
    const Json& given = params != message.end() ? *params : kNoParams;
    for (const auto& handler : called) {
      try {
        handler(given);
      } catch (...) {  // a handler's failure must not end the connection
      }
    }
  }

  // Marks the connection broken and fails every waiting call.
  void fail(const std::string& reason) noexcept {
    std::unordered_map<std::int64_t, Reply> waiting;
    {
      std::lock_guard lock(mutex);
      if (failure.empty()) failure = reason;
      is_open = false;
      waiting.swap(pending);
    }
    for (auto& [id, reply] : waiting) {
      try {
        reply.set_exception(
            std::make_exception_ptr(ConnectionError("CDP connection closed: " + reason)));
      } catch (...) {
      }
    }
  }

  Options options;
  std::shared_ptr<EventHandlers> handlers;
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
  tcp::resolver resolver{ioc};
  websocket::stream<beast::tcp_stream> ws{ioc};
  beast::flat_buffer buffer;
  std::deque<std::string> outbox;  // I/O thread only
  std::thread thread;

  std::mutex mutex;  // guards the fields below
  bool is_open = false;
  std::string failure;
  std::unordered_map<std::int64_t, Reply> pending;
  std::int64_t next_id = 0;
};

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
  auto connection = std::make_shared<Connection>(options_, handlers_);
  connection->open(endpoint_, path_);
  connection_ = std::move(connection);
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
  Json message = Json::object();
  message["id"] = id;
  message["method"] = method;
  message["params"] = params.is_null() ? Json::object() : params;
  connection->post(json_compact(message));
}

Json Tab::call_method(const std::string& method, const Json& params) {
  return call_method(method, params, options_.command_timeout);
}

Json Tab::call_method(const std::string& method, const Json& params,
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
  Json message = Json::object();
  message["id"] = id;
  message["method"] = method;
  message["params"] = params.is_null() ? Json::object() : params;
  auto future = connection->send(id, json_compact(message));
  try {
    if (!wait_until(future, Clock::now() + timeout)) {
      connection->forget(id);
      throw TimeoutError("CDP command " + method + " got no reply within " +
                         std::to_string(timeout.count()) + " ms");
    }
  } catch (const Interrupted&) {
    connection->forget(id);
    throw;
  }
  Json reply = future.get();
  if (const auto error = reply.find("error"); error != reply.end()) {
    std::string text = error->is_object() ? text_form(value_or(*error, "message", "")) : "";
    if (text.empty()) text = text_form(*error);
    const Json data = error->is_object() ? value_or(*error, "data", nullptr) : Json(nullptr);
    if (data.is_string() && !data.get_ref<const std::string&>().empty()) {
      text += " (" + data.get<std::string>() + ")";
    }
    const Json code = error->is_object() ? value_or(*error, "code", 0) : Json(0);
    throw CommandError(text, code.is_number_integer() ? code.get<std::int64_t>() : 0);
  }
  const auto result = reply.find("result");
  return result == reply.end() ? Json::object() : std::move(*result);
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
