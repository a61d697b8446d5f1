/*
 * Answers chat-completion posts from a queue that the test fills beforehand, and records what the
 * client sent. The reply helpers build a body and end in push, and handle takes one queued reply
 * per request, oldest first. Requests are served while the test thread queues replies and reads
 * the record, so mutex_ guards the queue, the record and the stopping flag.
 */
#include "tests/support/chat_server.h"

#include <stdexcept>
#include <utility>

namespace gleanstack::testing {

std::string ChatServer::Request::header(const std::string& name) const {
  auto it = headers.find(name);  // httplib's header map compares names case-insensitively
  return it == headers.end() ? "" : it->second;
}

ChatServer::ChatServer() {
  // The leading .* accepts any path prefix, including the /v1 that base_url adds. The route is
  // registered before the server starts, so an early request finds it.
  server_.server().Post(
      R"(.*/chat/completions)",
      [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
  server_.start();
}

ChatServer::~ChatServer() { stop(); }

// Wakes delayed handlers before stopping the server, so that shutdown need not sit out their
// delays.
void ChatServer::stop() {
  {
    // Setting the flag under the mutex keeps a handler from missing the wake-up between its check
    // and its wait.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stopping_cv_.notify_all();
  server_.stop();
}

std::string ChatServer::base_url() const { return server_.url("/v1"); }

void ChatServer::handle(const httplib::Request& req, httplib::Response& res) {
  Reply reply;
  {
    std::unique_lock lock(mutex_);
    // Recorded before any delay, so a test can see a request whose reply is still held back. A
    // body that is not JSON is stored as null.
    requests_.push_back({req.method, req.path, req.headers, req.body,
                         try_parse_json(req.body).value_or(nullptr), req.remote_port});
    if (replies_.empty()) {
      reply = {.status = 500,
               .body = R"({"error": {"message": "no scripted reply", "type": "server_error"}})"};
    } else {
      reply = std::move(replies_.front());
      replies_.pop_front();
    }
    if (reply.delay.count() > 0) {
      // The wait releases the mutex, so other requests and push go on meanwhile. When stopping
      // cuts it short, the reply is still filled in below.
      stopping_cv_.wait_for(lock, reply.delay, [this] { return stopping_; });
    }
  }
  res.status = reply.status;
  res.set_content(reply.body, reply.content_type);
}

void ChatServer::push(Reply reply) {
  std::lock_guard lock(mutex_);
  replies_.push_back(std::move(reply));
}

void ChatServer::reply_text(const std::string& content, Json usage,
                            std::chrono::milliseconds delay) {
  push({.body = answer({{"role", "assistant"}, {"content", content}}, std::move(usage)).dump(),
        .delay = delay});
}

void ChatServer::reply_tool_calls(Json tool_calls, Json content, Json usage) {
  Json message = {{"role", "assistant"},
                  {"content", std::move(content)},
                  {"tool_calls", std::move(tool_calls)}};
  push({.body = answer(std::move(message), std::move(usage)).dump()});
}

void ChatServer::reply_answer(const Json& answer, int status) {
  push({.status = status, .body = answer.dump()});
}

void ChatServer::reply_error(int status, const std::string& message) {
  const Json body = {{"error", {{"message", message}, {"type", "invalid_request_error"}}}};
  push({.status = status, .body = body.dump()});
}

void ChatServer::reply_raw(int status, std::string body, std::string content_type) {
  push({.status = status, .body = std::move(body), .content_type = std::move(content_type)});
}

// Returns a copy, which later requests do not change.
std::vector<ChatServer::Request> ChatServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

ChatServer::Request ChatServer::last_request() const {
  std::lock_guard lock(mutex_);
  if (requests_.empty()) throw std::out_of_range("the chat server received no request");
  return requests_.back();
}

std::size_t ChatServer::pending() const {
  std::lock_guard lock(mutex_);
  return replies_.size();
}

Json ChatServer::answer(Json message, Json usage) {
  Json choice = {{"index", 0}, {"message", std::move(message)}, {"finish_reason", "stop"}};
  Json out = {{"id", "chatcmpl-test"},
              {"object", "chat.completion"},
              {"created", 1700000000},
              {"model", "scripted-model"},
              {"choices", Json::array({std::move(choice)})}};
  // Passing null leaves the usage key out altogether, for an answer without token counts.
  if (!usage.is_null()) out["usage"] = std::move(usage);
  return out;
}

// Any negative total asks for the sum: chat_usage(5, 2) gives 7, while an explicit 0 stays 0.
Json chat_usage(long prompt, long completion, long total) {
  return {{"prompt_tokens", prompt},
          {"completion_tokens", completion},
          {"total_tokens", total < 0 ? prompt + completion : total}};
}

Json ChatServer::tool_call(const std::string& id, const std::string& name, const Json& arguments) {
  // The arguments are dumped to a string because the chat-completion format carries them as JSON
  // text, not as a nested object.
  return {{"id", id},
          {"type", "function"},
          {"function", {{"name", name}, {"arguments", arguments.dump()}}}};
}

}  // namespace gleanstack::testing
