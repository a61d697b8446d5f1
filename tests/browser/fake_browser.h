// A scripted stand-in for a browser's debugging endpoint on 127.0.0.1: one port serves the
// HTTP discovery requests and the tab WebSocket. Every command received is recorded and
// answered by a handler.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gleanstack/core/json.h"

namespace gleanstack::testing {

class FakeBrowser {
 public:
  // What to send back for one command: messages in order, then texts as they are, then
  // optionally drop the connection.
  struct Answer {
    std::vector<Json> messages;
    bool drop = false;
    std::vector<std::string> texts = {};
  };
  using Handler = std::function<Answer(const Json& command)>;

  // {"id": <command's id>, "result": result}
  static Json reply(const Json& command, Json result = Json::object()) {
    return Json{{"id", command["id"]}, {"result", std::move(result)}};
  }
  // {"id": <command's id>, "error": {"code": -32000, "message": message}}
  static Json rejection(const Json& command, const std::string& message) {
    return Json{{"id", command["id"]}, {"error", {{"code", -32000}, {"message", message}}}};
  }

  explicit FakeBrowser(Handler handler)
      : handler_(std::move(handler)),
        acceptor_(ioc_,
                  boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { serve(); });
  }

  ~FakeBrowser() {
    stopping_ = true;
    // Wakes the blocking accept; the acceptor closes once the thread is gone.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    {
      std::lock_guard lock(mutex_);
      boost::beast::error_code ignored;
      if (socket_ != nullptr)
        socket_->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    }
    thread_.join();
  }

  FakeBrowser(const FakeBrowser&) = delete;
  FakeBrowser& operator=(const FakeBrowser&) = delete;

  int port() const { return acceptor_.local_endpoint().port(); }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port()); }

  // The answer status of /json/close/<id> (200 by default).
  void set_close_status(int status) { close_status_ = status; }

  std::vector<Json> commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
  }
  // Recorded commands of one method.
  std::vector<Json> commands(const std::string& method) const {
    std::vector<Json> out;
    for (const auto& c : commands()) {
      if (c["method"] == method) out.push_back(c);
    }
    return out;
  }
  void clear_commands() {
    std::lock_guard lock(mutex_);
    commands_.clear();
  }
  // "METHOD target" of each discovery request, and the path of each WebSocket.
  std::vector<std::string> http_requests() const {
    std::lock_guard lock(mutex_);
    return http_requests_;
  }
  std::vector<std::string> websocket_paths() const {
    std::lock_guard lock(mutex_);
    return websocket_paths_;
  }

 private:
  using tcp = boost::asio::ip::tcp;

  void serve() {
    namespace beast = boost::beast;
    namespace http = beast::http;
    while (!stopping_) {
      tcp::socket socket(ioc_);
      beast::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec) return;
      try {
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        http::read(socket, buffer, request);
        if (beast::websocket::is_upgrade(request)) {
          beast::websocket::stream<tcp::socket> ws(std::move(socket));
          Current current(*this, ws.next_layer());
          {
            std::lock_guard lock(mutex_);
            websocket_paths_.emplace_back(request.target());
          }
          ws.accept(request);
          ws.text(true);
          talk(ws);
        } else {
          discovery(socket, request);
        }
      } catch (const std::exception&) {
      }
    }
  }

  template <typename Request>
  void discovery(tcp::socket& socket, const Request& request) {
    namespace http = boost::beast::http;
    const std::string target(request.target());
    {
      std::lock_guard lock(mutex_);
      http_requests_.push_back(std::string(request.method_string()) + " " + target);
    }
    http::response<http::string_body> response{http::status::ok, request.version()};
    if (target.starts_with("/json/new")) {
      response.body() = Json{{"id", "F1"},
                             {"type", "page"},
                             {"webSocketDebuggerUrl",
                              "ws://127.0.0.1:" + std::to_string(port()) + "/devtools/page/F1"}}
                            .dump();
    } else if (target.starts_with("/json/close/")) {
      response.result(static_cast<unsigned>(close_status_.load()));
      response.body() = "Target is closing";
    } else {
      response.result(http::status::not_found);
    }
    response.keep_alive(false);
    response.prepare_payload();
    http::write(socket, response);
  }

  template <typename Stream>
  void talk(Stream& ws) {
    while (true) {
      boost::beast::flat_buffer buffer;
      ws.read(buffer);
      const Json command = Json::parse(boost::beast::buffers_to_string(buffer.data()));
      {
        std::lock_guard lock(mutex_);
        commands_.push_back(command);
      }
      const Answer answer = handler_(command);
      for (const auto& message : answer.messages) ws.write(boost::asio::buffer(message.dump()));
      for (const auto& text : answer.texts) ws.write(boost::asio::buffer(text));
      if (answer.drop) {
        ws.next_layer().close();
        return;
      }
    }
  }

  // Publishes the open socket for the destructor while the connection lives.
  struct Current {
    Current(FakeBrowser& owner, tcp::socket& socket) : owner(owner) {
      std::lock_guard lock(owner.mutex_);
      owner.socket_ = &socket;
    }
    ~Current() {
      std::lock_guard lock(owner.mutex_);
      owner.socket_ = nullptr;
    }
    FakeBrowser& owner;
  };

  Handler handler_;
  boost::asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> close_status_{200};
  mutable std::mutex mutex_;  // guards the fields below
  tcp::socket* socket_ = nullptr;
  std::vector<Json> commands_;
  std::vector<std::string> http_requests_;
  std::vector<std::string> websocket_paths_;
};

}  // namespace gleanstack::testing
