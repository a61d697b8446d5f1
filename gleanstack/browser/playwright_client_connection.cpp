/*
 * Runs the Playwright driver as a child process and turns its message stream into blocking calls
 * plus a live table of the driver's objects. A call is framed by send() and parked in pending_
 * under its id. finish_call() then reads messages until that id has its reply, and dispatch()
 * stores replies in pending_ and applies everything else to objects_ and page_frames_ before the
 * handlers see it. Incoming bytes share one buffer, filled by send(), read_message() and
 * poll_events(). Once closed_ is set, new calls throw with the reason kept in lost_.
 */
#include "gleanstack/browser/playwright_client_connection.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "gleanstack/browser/playwright_client_process.h"
#include "gleanstack/logging/manager.h"

namespace gleanstack::browser::playwright {
namespace {

// A length prefix above 2^31 bytes ends the connection, so the buffer is never grown to fit such a
// claim; exactly 2^31 still passes.
constexpr std::size_t kMaxMessage = std::size_t{1} << 31;

// The newline goes before each line, so {"a", "b"} gives "\na\nb" and can follow "Call log:"
// directly.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) {
    out.push_back('\n');
    out += line;
  }
  return out;
}

std::string full_message(const std::string& message, const std::vector<std::string>& log) {
  if (log.empty()) return message;
  return message + "\nCall log:" + join_lines(log);
}

// A non-object, a missing key and a value that is not a string all give "", so callers test for
// empty and cannot tell these cases apart.
std::string text_at(const Json& map, const char* key) {
  if (!map.is_object()) return {};
  auto it = map.find(key);
  return it != map.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void log_stderr_line(const std::string& line) {
  logging::get_logger().debug("[playwright] " + line);
}

// An empty path counts as not absolute, so a build without a configured default is refused by the
// constructor instead of being run.
bool is_absolute(const std::string& path) { return !path.empty() && path.front() == '/'; }

}  // namespace

PlaywrightError::PlaywrightError(const std::string& message, std::string name, std::string stack,
                                 std::vector<std::string> log)
    : std::runtime_error(full_message(message, log)),
      name_(std::move(name)),
      message_(message),
      stack_(std::move(stack)),
      log_(std::move(log)) {}

std::string PlaywrightOptions::default_node_path() {
#ifdef GLEANSTACK_NODE_PATH
  return GLEANSTACK_NODE_PATH;
#else
  return {};
#endif
}

std::string PlaywrightOptions::default_cli_path() {
  // An installed library finds the driver under its own prefix: <libdir>/gleanstack/node_modules.
  Dl_info info{};
  // dladdr() gives the file of the library or program that holds this function, and returns 0 on
  // failure, unlike most system calls.
  if (dladdr(reinterpret_cast<void*>(&PlaywrightOptions::default_cli_path), &info) != 0 &&
      info.dli_fname != nullptr) {
    const std::filesystem::path installed = std::filesystem::path(info.dli_fname).parent_path() /
                                            "gleanstack" / "node_modules" / "playwright-core" /
                                            "cli.js";
    // With an error_code the check cannot throw on an unreadable folder; it counts as not
    // installed and the configured path is used.
    std::error_code ec;
    if (std::filesystem::is_regular_file(installed, ec)) return installed.string();
  }
#ifdef GLEANSTACK_PLAYWRIGHT_CLI
  return GLEANSTACK_PLAYWRIGHT_CLI;
#else
  return {};
#endif
}

Connection::Connection(PlaywrightOptions options) : options_(std::move(options)) {
  if (!is_absolute(options_.node_path)) {
    throw PlaywrightError("Playwright driver: node must be given by an absolute path, got '" +
                          options_.node_path + "'");
  }
  if (!is_absolute(options_.cli_path)) {
    throw PlaywrightError("Playwright driver: cli.js must be given by an absolute path, got '" +
                          options_.cli_path + "'");
  }
  if (::access(options_.cli_path.c_str(), R_OK) != 0) {
    throw PlaywrightError("Playwright driver not found at " + options_.cli_path);
  }
  auto on_line = options_.on_stderr_line ? options_.on_stderr_line : log_stderr_line;
  try {
    process_ = std::make_unique<DriverProcess>(
        std::vector<std::string>{options_.node_path, options_.cli_path, "run-driver"}, on_line);
  } catch (const std::exception& e) {
    // Start-up failures are rethrown as PlaywrightError, so callers have one error type to handle.
    throw PlaywrightError(std::string("Playwright driver could not start: ") + e.what());
  }
  // The root has the empty guid. Objects created with parent "" are listed under it, and
  // dispose_object() refuses "" so that it stays. It also counts in object_count().
  objects_[""] = Entry{"Root", "", Json::object(), {}};
}

Connection::~Connection() { close(); }

void Connection::close() {
  if (closed_) return;
  closed_ = true;
  // A reason set before the call is kept: read_message() stores a precise one and then calls
  // close().
  if (lost_.empty()) lost_ = "Playwright connection closed";
  if (process_) process_->stop(options_.stop_grace);
  pending_.clear();
}

pid_t Connection::driver_pid() const { return process_ ? process_->pid() : -1; }

std::string Connection::driver_temp_dir() const {
  return process_ ? process_->temp_dir().string() : std::string();
}

std::string Connection::initialize(const std::string& sdk_language) {
  const Json result = call("", "initialize", Json{{"sdkLanguage", sdk_language}});
  // The root object's __create__ event is applied while call() waits, so the guid named in the
  // result must already be in the table when the reply is returned.
  const std::string guid = text_at(value_or(result, "playwright", Json::object()), "guid");
  if (guid.empty() || !has_object(guid)) {
    throw PlaywrightError("Playwright driver answered initialize without a Playwright object");
  }
  return guid;
}

void Connection::fail_closed() { throw PlaywrightError(lost_); }

Json Connection::call(const std::string& guid, const std::string& method, Json params,
                      std::optional<double> timeout_ms) {
  return finish_call(start_call(guid, method, std::move(params), timeout_ms));
}

std::int64_t Connection::start_call(const std::string& guid, const std::string& method, Json params,
                                    std::optional<double> timeout_ms) {
  if (closed_) fail_closed();
  // Ids start at 1 and are not reused, so a late reply to a forgotten call cannot be taken for the
  // reply to a newer one.
  const std::int64_t id = ++last_id_;
  Json metadata = Json::object();
  if (timeout_ms) metadata["timeout"] = *timeout_ms;
  Json message = Json::object();
  message["id"] = id;
  message["guid"] = guid;
  message["method"] = method;
  message["params"] = std::move(params);
  message["metadata"] = std::move(metadata);
  // A discarded value marks a call whose reply has not come; finish_call() waits as long as it
  // sees that mark.
  pending_.emplace(id, Json(Json::value_t::discarded));
  try {
    send(message);
  } catch (...) {
    // Without this, a call that was never sent would stay in the table as if it were waiting.
    pending_.erase(id);
    throw;
  }
  return id;
}

Json Connection::finish_call(std::int64_t id) {
  // Drops the entry on return and on every throw, so an id can be finished only once.
  struct Forget {
    Connection* self;
    std::int64_t id;
    ~Forget() { self->pending_.erase(id); }
  } forget{this, id};

  for (;;) {
    // Looked up again each round, because dispatch() runs handlers that may start calls and rehash
    // the map, or close the connection and empty it.
    auto it = pending_.find(id);
    if (it == pending_.end()) fail_closed();
    if (!it->second.is_discarded()) break;
    // The message read may answer another call. With calls 1 and 2 started and 2 finished first,
    // reply 1 is parked by dispatch(), and finish_call(1) later returns it without reading.
    Json incoming = read_message();
    dispatch(incoming);
  }
  Json reply = std::move(pending_[id]);

  auto error = reply.find("error");
  if (error != reply.end()) {
    // Errors are nested: the outer "error" holds either an inner "error" object with name, message
    // and stack, or a "value" for anything else that was thrown.
    const Json& detail = value_or(*error, "error", Json());
    std::vector<std::string> log;
    if (auto l = reply.find("log"); l != reply.end() && l->is_array()) {
      for (const auto& line : *l) {
        if (line.is_string()) log.push_back(line.get<std::string>());
      }
    }
    if (detail.is_object()) {
      const std::string name = text_at(detail, "name");
      if (name == "TimeoutError") {
        throw PlaywrightTimeoutError(text_at(detail, "message"), name, text_at(detail, "stack"),
                                     std::move(log));
      }
      throw PlaywrightError(text_at(detail, "message"), name.empty() ? "Error" : name,
                            text_at(detail, "stack"), std::move(log));
    }
    // A thrown value that is not an Error object.
    throw PlaywrightError(json_compact(value_or(*error, "value", Json())), "Error", {},
                          std::move(log));
  }
  auto result = reply.find("result");
  if (result == reply.end() || !result->is_object()) return Json::object();
  // The explicit move is needed because *result is a reference into reply; returning it plainly
  // would copy the whole result.
  return std::move(*result);
}

void Connection::send(const Json& message) {
  const std::string body = json_compact(message);
  std::string frame(4 + body.size(), '\0');
  const auto n = static_cast<std::uint32_t>(body.size());
  // The length goes lowest byte first and does not count the 4 prefix bytes: a body of 300 bytes
  // (0x012C) starts with 2C 01 00 00.
  frame[0] = static_cast<char>(n & 0xFF);
  frame[1] = static_cast<char>((n >> 8) & 0xFF);
  frame[2] = static_cast<char>((n >> 16) & 0xFF);
  frame[3] = static_cast<char>((n >> 24) & 0xFF);
  std::memcpy(frame.data() + 4, body.data(), body.size());

  std::size_t done = 0;
  while (done < frame.size()) {
    // A full pipe gives 0, which leaves done unchanged, and the loop goes on to wait; a partial
    // write resumes at the first unsent byte.
    const std::size_t w = process_->write_some(frame.data() + done, frame.size() - done);
    if (w == DriverProcess::kClosed) {
      lost_ = "Playwright driver is gone (" + process_->exit_text() + ")";
      closed_ = true;
      process_->stop(std::chrono::milliseconds(2000));
      const std::string tail = process_->stderr_tail();
      if (!tail.empty()) lost_ += ": " + tail;
      fail_closed();
    }
    done += w;
    // Leaves before wait_io(), which has no time-out and could block although nothing is left to
    // send.
    if (done == frame.size()) break;
    // While the pipe is full, keep taking the driver's output so neither side blocks.
    if (process_->wait_io(true) & DriverProcess::kReadable) {
      // Bytes taken here are only stored behind buffer_end_; read_message() or poll_events()
      // decodes them later, so no event is applied in the middle of a send.
      if (buffer_.size() - buffer_end_ < 65536) buffer_.resize(buffer_.size() + 65536);
      const std::size_t r =
          process_->read_some(buffer_.data() + buffer_end_, buffer_.size() - buffer_end_);
      if (r != DriverProcess::kNothing && r != 0) buffer_end_ += r;
    }
  }
}

Json Connection::read_message() {
  for (;;) {
    const std::size_t avail = buffer_end_ - buffer_pos_;
    // Four bytes are needed to learn the length; once they are there, need becomes the size of the
    // whole frame.
    std::size_t need = 4;
    if (avail >= 4) {
      // Read as unsigned, since a plain char of 0x80 or more could be negative and spoil the sum.
      // 2C 01 00 00 gives 44 + 256 = 300, so need is 304.
      const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data() + buffer_pos_);
      const std::size_t len = std::size_t{p[0]} | (std::size_t{p[1]} << 8) |
                              (std::size_t{p[2]} << 16) | (std::size_t{p[3]} << 24);
      if (len > kMaxMessage) {
        lost_ = "Playwright driver sent a message of " + std::to_string(len) + " bytes";
        close();
        fail_closed();
      }
      need = 4 + len;
      if (avail >= need) {
        // The view points into buffer_. Moving the positions on before decoding is fine because
        // the bytes themselves stay put until the next read, and a message that fails to decode is
        // already consumed.
        const std::string_view body(buffer_.data() + buffer_pos_ + 4, len);
        buffer_pos_ += need;
        if (buffer_pos_ == buffer_end_) buffer_pos_ = buffer_end_ = 0;
        try {
          return decode_message(body);
        } catch (const std::exception& e) {
          lost_ = std::string("Playwright driver sent a message that is not JSON: ") + e.what();
          close();
          fail_closed();
        }
      }
    }
    // Make room for the rest of the message (at least 64 KiB per read).
    if (buffer_pos_ > 0 && buffer_.size() - buffer_end_ < std::max<std::size_t>(need, 65536)) {
      std::memmove(buffer_.data(), buffer_.data() + buffer_pos_, avail);
      buffer_pos_ = 0;
      buffer_end_ = avail;
    }
    // need is greater than avail here, so the subtraction cannot wrap. With 65,536 bytes held of a
    // 1,000,000-byte body, need is 1,000,004 and want is 934,468; for small messages the 64 KiB
    // floor applies.
    const std::size_t want = std::max<std::size_t>(need - avail, 65536);
    if (buffer_.size() - buffer_end_ < want) buffer_.resize(buffer_end_ + want);

    const std::size_t r =
        process_->read_some(buffer_.data() + buffer_end_, buffer_.size() - buffer_end_);
    if (r == DriverProcess::kNothing) {
      process_->wait_io(false);
      continue;
    }
    // Zero means end of output; a message that is only partly in the buffer is lost with it.
    if (r == 0) {
      closed_ = true;
      // stop() must come before the text is built: it reaps the process, so exit_text() can name
      // the exit code or signal, and it joins the stderr reader, so the tail holds the last lines.
      process_->stop(std::chrono::milliseconds(2000));
      lost_ = "Playwright driver closed the connection (" + process_->exit_text() + ")";
      const std::string tail = process_->stderr_tail();
      if (!tail.empty()) lost_ += ": " + tail;
      fail_closed();
    }
    buffer_end_ += r;
  }
}

bool Connection::message_ready() const {
  const std::size_t avail = buffer_end_ - buffer_pos_;
  if (avail < 4) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data() + buffer_pos_);
  const std::size_t len = std::size_t{p[0]} | (std::size_t{p[1]} << 8) | (std::size_t{p[2]} << 16) |
                          (std::size_t{p[3]} << 24);
  // A length over the limit counts as ready so that read_message() is entered and ends the
  // connection, instead of poll_events() collecting bytes for it.
  return len > kMaxMessage || avail >= 4 + len;
}

void Connection::poll_events() {
  if (closed_) return;
  for (;;) {
    // Since a whole message is known to be there, read_message() returns without waiting, which
    // keeps poll_events() from blocking.
    while (message_ready()) {
      Json incoming = read_message();
      dispatch(incoming);
    }
    // What remains is the start of an unfinished message; it moves to the front so that the next
    // read can continue it.
    if (buffer_pos_ > 0) {
      const std::size_t avail = buffer_end_ - buffer_pos_;
      std::memmove(buffer_.data(), buffer_.data() + buffer_pos_, avail);
      buffer_pos_ = 0;
      buffer_end_ = avail;
    }
    if (buffer_.size() - buffer_end_ < 65536) buffer_.resize(buffer_end_ + 65536);
    const std::size_t r =
        process_->read_some(buffer_.data() + buffer_end_, buffer_.size() - buffer_end_);
    // Nothing more for now; an end of the driver is met by the next call.
    if (r == DriverProcess::kNothing || r == 0) return;
    buffer_end_ += r;
  }
}

void Connection::dispatch(Json& message) {
  if (!message.is_object()) return;
  // An integer id marks a reply; messages without one are treated as events.
  if (auto id = message.find("id"); id != message.end() && id->is_number_integer()) {
    auto it = pending_.find(id->get<std::int64_t>());
    if (it != pending_.end()) it->second = std::move(message);
    return;  // a reply to a call that was abandoned
  }
  const std::string guid = text_at(message, "guid");
  const std::string method = text_at(message, "method");
  Json params = Json::object();
  if (auto p = message.find("params"); p != message.end()) params = std::move(*p);
  apply_event(guid, method, params);
  // Handlers run after the table has changed, so an object is already gone when its __dispose__ is
  // reported and already present for its __create__.
  for (const auto& handler : handlers_) handler(guid, method, params);
}

void Connection::apply_event(const std::string& guid, const std::string& method, Json& params) {
  // The guid of the event plays a different part in each case: the parent for __create__, the new
  // parent for __adopt__ (the child is in params), and the object itself for __dispose__.
  if (method == "__create__") {
    create_object(guid, params);
    return;
  }
  if (method == "__adopt__") {
    adopt_object(guid, text_at(params, "guid"));
    return;
  }
  if (method == "__dispose__") {
    dispose_object(guid);
    return;
  }
  auto it = objects_.find(guid);
  // Events for objects that are unknown or already disposed of are dropped.
  if (it == objects_.end()) return;
  Entry& e = it->second;
  if (e.type == "Frame") {
    if (method == "navigated") {
      e.initializer["url"] = text_at(params, "url");
      e.initializer["name"] = text_at(params, "name");
    } else if (method == "loadstate") {
      // operator[] adds a null when the key is absent, hence the array check. From ["load"],
      // adding "networkidle" gives both, and removing it later gives ["load"] again.
      Json& states = e.initializer["loadStates"];
      if (!states.is_array()) states = Json::array();
      if (auto add = params.find("add"); add != params.end()) states.push_back(*add);
      if (auto rm = params.find("remove"); rm != params.end()) {
        for (auto s = states.begin(); s != states.end(); ++s) {
          if (*s == *rm) {
            states.erase(s);
            // erase() invalidates s, so the loop has to end here; only the first match is removed.
            break;
          }
        }
      }
    }
  } else if (e.type == "Page") {
    const std::string frame = text_at(value_or(params, "frame", Json::object()), "guid");
    auto& frames = page_frames_[guid];
    if (method == "frameAttached" && !frame.empty()) {
      frames.push_back(frame);
    } else if (method == "frameDetached") {
      frames.erase(std::remove(frames.begin(), frames.end(), frame), frames.end());
    } else if (method == "close") {
      // The entry stays in the table until __dispose__, so initializer() can still show that the
      // page is closed.
      e.initializer["isClosed"] = true;
    }
  }
}

void Connection::create_object(const std::string& parent, Json& params) {
  const std::string type = text_at(params, "type");
  const std::string guid = text_at(params, "guid");
  if (guid.empty()) return;
  Json initializer = value_or(params, "initializer", Json::object());
  if (type == "Page") {
    const std::string main = text_at(value_or(initializer, "mainFrame", Json::object()), "guid");
    // The main frame seeds the list and frameAttached appends after it, which keeps the order
    // page_frames() promises.
    page_frames_[guid] = main.empty() ? std::vector<std::string>{} : std::vector<std::string>{main};
  }
  objects_[guid] = Entry{type, parent, std::move(initializer), {}};
  // With an unknown parent the object is still stored, but it is in no child list, so disposing of
  // other objects will not take it along.
  if (auto p = objects_.find(parent); p != objects_.end()) p->second.children.push_back(guid);
}

void Connection::adopt_object(const std::string& parent, const std::string& guid) {
  auto it = objects_.find(guid);
  if (it == objects_.end()) return;
  // Taken off the old parent's list before it joins the new one; otherwise disposing of the old
  // parent would remove an object that had moved away.
  if (auto old = objects_.find(it->second.parent); old != objects_.end()) {
    auto& kids = old->second.children;
    kids.erase(std::remove(kids.begin(), kids.end(), guid), kids.end());
  }
  it->second.parent = parent;
  if (auto p = objects_.find(parent); p != objects_.end()) p->second.children.push_back(guid);
}

void Connection::dispose_object(const std::string& guid) {
  auto it = objects_.find(guid);
  if (it == objects_.end() || guid.empty()) return;
  // Moved out first, because each child erases itself from its parent's list, which would break a
  // loop over that list. For A holding B holding C, the order of removal is C, B, A.
  const std::vector<std::string> children = std::move(it->second.children);
  for (const auto& child : children) dispose_object(child);
  // Found again because the recursive calls erase from the same map.
  it = objects_.find(guid);
  if (it == objects_.end()) return;
  if (auto p = objects_.find(it->second.parent); p != objects_.end()) {
    auto& kids = p->second.children;
    kids.erase(std::remove(kids.begin(), kids.end(), guid), kids.end());
  }
  if (it->second.type == "Page") page_frames_.erase(guid);
  if (it->second.type == "Frame") {
    // A frame does not record its page, so every page's list is searched; this also covers a frame
    // disposed of without a frameDetached event.
    for (auto& [page, frames] : page_frames_) {
      frames.erase(std::remove(frames.begin(), frames.end(), guid), frames.end());
    }
  }
  objects_.erase(it);
}

void Connection::add_event_handler(EventHandler handler) {
  // Handlers run in the order added. dispatch() loops over this vector, so adding one from inside
  // a handler would invalidate that loop.
  handlers_.push_back(std::move(handler));
}

// The reference, like those from the accessors built on it, holds until the object is disposed of.
// Calls and poll_events() can apply that event, so copy whatever must outlive them.
const Connection::Entry& Connection::entry(const std::string& guid) const {
  auto it = objects_.find(guid);
  if (it == objects_.end()) {
    throw PlaywrightError("Target page, context or browser has been closed", "TargetClosedError");
  }
  return it->second;
}

bool Connection::has_object(const std::string& guid) const { return objects_.count(guid) > 0; }

const std::string& Connection::object_type(const std::string& guid) const {
  return entry(guid).type;
}

const Json& Connection::initializer(const std::string& guid) const {
  return entry(guid).initializer;
}

const std::string& Connection::parent_of(const std::string& guid) const {
  return entry(guid).parent;
}

std::vector<std::string> Connection::children_of(const std::string& guid) const {
  // Returned as a copy, so a caller can loop over it while calls change the table.
  return entry(guid).children;
}

std::vector<std::string> Connection::page_frames(const std::string& page_guid) const {
  auto it = page_frames_.find(page_guid);
  // Unlike the accessors that go through entry(), an unknown page gives an empty list and does not
  // throw.
  return it == page_frames_.end() ? std::vector<std::string>{} : it->second;
}

}  // namespace gleanstack::browser::playwright
