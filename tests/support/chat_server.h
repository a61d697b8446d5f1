// A scripted OpenAI-compatible chat-completion service on 127.0.0.1 for tests.
//
//   ChatServer chat;                                   // listening once constructed
//   chat.reply_text("hello", chat_usage(5, 2));
//   llm::ProseModel model({.base_url = chat.base_url(), .api_key = "k", .model = "m"});
//   model.chat(messages);                              // -> "hello"
//   chat.last_request().json["model"];                 // -> "m"
//
// Every POST to <base_url>/chat/completions takes the next queued reply; with the queue empty
// it answers 500 with an error body. Replies: a text, tool calls, any JSON answer, a service
// error (status and message), or raw bytes of any status and content type; each may be held
// back for a delay, which ends early when the server stops. Every request is recorded
// (method, path, headers, body and its decoded JSON).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "gleanstack/core/json.h"
#include "tests/support/http_server.h"

namespace gleanstack::testing {

// {"prompt_tokens", "completion_tokens", "total_tokens"}; the total is the sum unless given.
Json chat_usage(long prompt, long completion, long total = -1);

class ChatServer {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::chrono::milliseconds delay{0};
  };

  struct Request {
    std::string method;
    std::string path;
    httplib::Headers headers;
    std::string body;
    Json json;            // the decoded body; null when it is not JSON
    int remote_port = 0;  // the client's side of the connection
    // The header's value (names compare case-insensitively); empty when absent.
    std::string header(const std::string& name) const;
  };

  ChatServer();
  ~ChatServer();
  ChatServer(const ChatServer&) = delete;
  ChatServer& operator=(const ChatServer&) = delete;

  // "http://127.0.0.1:<port>/v1", the base address to configure a client with.
  std::string base_url() const;

  // Queues one reply.
  void push(Reply reply);
  // An answer whose first message holds `content`.
  void reply_text(const std::string& content, Json usage = chat_usage(10, 5),
                  std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  // An answer whose first message holds `tool_calls` (see tool_call) and `content`.
  void reply_tool_calls(Json tool_calls, Json content = nullptr, Json usage = chat_usage(10, 5));
  // Any JSON answer, sent as it is.
  void reply_answer(const Json& answer, int status = 200);
  // A service error: {"error": {"message": message, "type": "invalid_request_error"}}.
  void reply_error(int status, const std::string& message);
  // Raw bytes of any status and content type.
  void reply_raw(int status, std::string body, std::string content_type = "text/plain");

  // The requests received so far, in order.
  std::vector<Request> requests() const;
  // The latest request; throws std::out_of_range when none arrived.
  Request last_request() const;
  // Replies still queued.
  std::size_t pending() const;

  // A whole chat-completion answer with one choice holding `message`.
  static Json answer(Json message, Json usage = chat_usage(10, 5));
  // {"id", "type": "function", "function": {"name", "arguments": JSON text of arguments}}.
  static Json tool_call(const std::string& id, const std::string& name, const Json& arguments);

  void stop();

 private:
  void handle(const httplib::Request& req, httplib::Response& res);

  TestServer server_;
  mutable std::mutex mutex_;
  std::condition_variable stopping_cv_;
  bool stopping_ = false;
  std::deque<Reply> replies_;
  std::vector<Request> requests_;
};

}  // namespace gleanstack::testing
