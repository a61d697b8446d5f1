// The WebSocket under a DevTools tab connection: a synchronous client over one TCP socket.
// Whoever waits for a reply reads it off the socket itself, so a command costs no hand-over
// between threads. Writers are serialized inside; reading is one reader at a time, which the
// owner ensures.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace gleanstack::browser::cdp {

class WebSocket {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects to host:port and shakes hands for `path` within `timeout`; throws
  // ConnectionError when it cannot. Messages above `max_message_bytes` end the connection.
  WebSocket(const std::string& host, int port, const std::string& path,
            std::chrono::milliseconds timeout, std::size_t max_message_bytes);
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  enum class Read { kMessage, kTimeout, kInterrupt, kClosed };

  // Reads until one whole message is in `message` (kMessage), `until` passes (kTimeout), an
  // interrupt is pending while `watch_interrupt` (kInterrupt), or the connection ends
  // (kClosed, `why` says how). Pings are answered. One reader at a time. A message in
  // fragments builds up in `message`, in the memory it has: it is left alone from one call to
  // the next until a call answers kMessage.
  Read read(std::string& message, Clock::time_point until, bool watch_interrupt, std::string& why);
  // True when a whole message is already buffered, so read() answers at once.
  bool message_buffered() const;

  // Sends a text message; throws ConnectionError when the socket no longer takes it.
  void send_text(std::string_view payload, Clock::time_point until);

  // Sends a close frame (best effort, up to `until`) and shuts the socket down: readers and
  // writers fail from now on. The descriptor stays until destruction.
  void close(Clock::time_point until) noexcept;

  int fd() const { return fd_; }

 private:
  enum Opcode : unsigned char {
    kContinuation = 0x0,
    kText = 0x1,
    kBinary = 0x2,
    kClose = 0x8,
    kPing = 0x9,
    kPong = 0xA
  };

  void send_frame(Opcode opcode, std::string_view payload, Clock::time_point until);
  void write_all(const char* data, std::size_t size, Clock::time_point until);
  // Takes whole frames off the buffer; true once a message is complete. Throws
  // ConnectionError on a protocol error or a close frame.
  bool take_frames(std::string& message);
  // Size of the whole frame at the buffer's start, or 0 while its header is incomplete.
  std::size_t frame_size() const;

  int fd_ = -1;
  std::size_t max_message_bytes_;

  std::mutex write_mutex_;
  std::minstd_rand mask_source_;  // under write_mutex_

  // Reader's state.
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool fragmented_ = false;  // the reader's message so far is a fragment
};

}  // namespace gleanstack::browser::cdp
