/*
 * Speaks the client side of the WebSocket protocol over one non-blocking TCP socket, with poll
 * supplying the waits. The constructor connects, sends the HTTP upgrade request and checks the
 * answer; bytes read past the answer's head stay in the buffer as the first frames. From then on
 * read() alternates between taking whole frames off the buffer and fetching more bytes, while
 * writes go through send_frame under the write mutex. The two sides meet at a ping, whose pong the
 * reading thread sends. Protocol errors travel as ConnectionError inside, and read() turns them
 * into kClosed with a reason.
 */
#include "gleanstack/browser/cdp_socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "gleanstack/browser/cdp_client.h"
#include "gleanstack/core/interrupt.h"
#include "gleanstack/core/text.h"

namespace gleanstack::browser::cdp {
namespace {

constexpr std::size_t kReadChunk = std::size_t{256} << 10;
constexpr std::size_t kMaxHandshakeBytes = 64 << 10;

std::string errno_text(int err) { return std::strerror(err); }

// Rounds up, so 0.4 ms left gives poll 1 ms rather than a run of zero waits; a deadline already
// past gives 0. The cap of 60,000 keeps the value within int, and read() copes with it by polling
// again until its own deadline.
int millis_until(WebSocket::Clock::time_point until) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - WebSocket::Clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, 60'000));
}

// EVP_EncodeBlock ends its output with a NUL, hence the one extra byte that resize cuts off. A
// 16-byte nonce gives 4 * (18 / 3) = 24 characters, so 25 bytes are set aside.
std::string base64(const unsigned char* data, std::size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The Sec-WebSocket-Accept answer to a key.
std::string accept_for(const std::string& key) {
  const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr);
  return base64(digest, length);
}

// A connected, non-blocking TCP socket with Nagle off; -1 and `why` when none could be made.
int connect_tcp(const std::string& host, int port, WebSocket::Clock::time_point until,
                std::string& why) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) {
    why = "cannot resolve " + host + ": " + ::gai_strerror(rc);
    return -1;
  }
  int fd = -1;
  // Addresses are tried in the resolver's order until one connects; a failed one puts fd back to
  // -1, which keeps the loop going. All share one deadline.
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int err = 0;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        // A non-blocking connect becomes writable on failure as well as on success, so SO_ERROR
        // has to tell which it was; it yields 0 once connected.
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, millis_until(until)) == 1) {
          socklen_t len = sizeof err;
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        } else {
          err = ETIMEDOUT;
        }
      }
    }
    if (err != 0) {
      why = "cannot connect to DevTools WebSocket: " + errno_text(err);
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  if (fd >= 0) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  return fd;
}

// The header of the frame at `p` (`avail` bytes there): its size and its payload's.
struct FrameHeader {
  bool complete = false;
  std::size_t header = 0;
  std::uint64_t payload = 0;
  bool masked = false;
};

FrameHeader read_header(const unsigned char* p, std::size_t avail) {
  FrameHeader h;
  if (avail < 2) return h;
  h.masked = (p[1] & 0x80) != 0;
  const unsigned len7 = p[1] & 0x7F;
  h.header = 2;
  // The values 126 and 127 announce a length in the next 2 or 8 bytes, high byte first: 126, 0x01,
  // 0x2C means 1 * 256 + 44 = 300.
  if (len7 == 126) {
    h.header += 2;
    if (avail < h.header) return h;
    h.payload = (std::uint64_t{p[2]} << 8) | p[3];
  } else if (len7 == 127) {
    h.header += 8;
    if (avail < h.header) return h;
    for (int i = 2; i < 10; ++i) h.payload = (h.payload << 8) | p[i];
  } else {
    h.payload = len7;
  }
  if (h.masked) h.header += 4;
  h.complete = avail >= h.header;
  return h;
}

}  // namespace

WebSocket::WebSocket(const std::string& host, int port, const std::string& path,
                     std::chrono::milliseconds timeout, std::size_t max_message_bytes)
    : max_message_bytes_(max_message_bytes), mask_source_(std::random_device{}()) {
  const auto until = Clock::now() + timeout;
  std::string why;
  fd_ = connect_tcp(host, port, until, why);
  if (fd_ < 0) throw ConnectionError(why);

  unsigned char nonce[16];
  std::random_device random;
  for (auto& b : nonce) b = static_cast<unsigned char>(random());
  const std::string key = base64(nonce, sizeof nonce);
  const bool v6 = host.find(':') != std::string::npos;
  const std::string request = "GET " + path +
                              " HTTP/1.1\r\nHost: " + (v6 ? "[" + host + "]" : host) + ":" +
                              std::to_string(port) +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: " +
                              key + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  // The destructor does not run when a constructor throws, so the catch below closes the
  // descriptor itself.
  try {
    write_all(request.data(), request.size(), until);
    // The answer's head; what follows it is already the first frame.
    buffer_.resize(kReadChunk);
    std::size_t head_end = std::string_view::npos;
    while (head_end == std::string_view::npos) {
      // The buffer holds 256 KiB and the head stops at 64 KiB, so the read below never asks for 0
      // bytes, whose result of 0 would look like a closed connection.
      if (end_ >= kMaxHandshakeBytes) throw ConnectionError("answer head is too long");
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, millis_until(until)) != 1) throw ConnectionError("no answer in time");
      const ssize_t n = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
      if (n == 0) throw ConnectionError("the peer closed the connection");
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        throw ConnectionError(errno_text(errno));
      }
      end_ += static_cast<std::size_t>(n);
      head_end = std::string_view(buffer_.data(), end_).find("\r\n\r\n");
    }
    const std::string head = ascii_lower(std::string(buffer_.data(), head_end));
    begin_ = head_end + 4;
    if (!head.starts_with("http/1.1 101")) {
      throw ConnectionError("answer " + cut_chars(head.substr(0, head.find('\r')), 100));
    }
    // The leading line break lets the name match only at the start of a header line. When the
    // field is the last one, find gives npos and substr runs to the end of the head, because the
    // closing blank line was left out.
    const std::string field = "\r\nsec-websocket-accept:";
    const auto at = head.find(field);
    const std::string expected = ascii_lower(accept_for(key));
    if (at == std::string::npos ||
        strip(head.substr(at + field.size(),
                          head.find('\r', at + field.size()) - at - field.size())) != expected) {
      throw ConnectionError("wrong Sec-WebSocket-Accept");
    }
  } catch (const ConnectionError& e) {
    ::close(fd_);
    fd_ = -1;
    throw ConnectionError(std::string("DevTools WebSocket handshake failed: ") + e.what());
  }
}

WebSocket::~WebSocket() {
  if (fd_ >= 0) ::close(fd_);
}

void WebSocket::write_all(const char* data, std::size_t size, Clock::time_point until) {
  std::size_t done = 0;
  while (done < size) {
    // MSG_NOSIGNAL turns a broken connection into an error instead of a SIGPIPE, which by default
    // ends the process. send may take only part of the data; done marks where to go on.
    const ssize_t n = ::send(fd_, data + done, size - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, millis_until(until)) != 1) throw ConnectionError("write timed out");
      continue;
    }
    throw ConnectionError(n < 0 ? errno_text(errno) : "write failed");
  }
}

void WebSocket::send_frame(Opcode opcode, std::string_view payload, Clock::time_point until) {
  // Held until the last byte is written, so frames from several callers, the reader's pongs among
  // them, cannot mix on the wire.
  std::lock_guard lock(write_mutex_);
  std::string frame;
  frame.reserve(payload.size() + 14);
  frame.push_back(static_cast<char>(0x80 | opcode));
  const std::size_t n = payload.size();
  // The shortest length form that fits is used, with 0x80 added to say that the payload is masked,
  // as the protocol demands of clients. For n = 300 the bytes are 0xFE, 0x01, 0x2C.
  if (n < 126) {
    frame.push_back(static_cast<char>(0x80 | n));
  } else if (n < 65536) {
    frame.push_back(static_cast<char>(0x80 | 126));
    frame.push_back(static_cast<char>(n >> 8));
    frame.push_back(static_cast<char>(n & 0xFF));
  } else {
    frame.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) {
      frame.push_back(static_cast<char>((static_cast<std::uint64_t>(n) >> shift) & 0xFF));
    }
  }
  const std::uint32_t mask_word = static_cast<std::uint32_t>(mask_source_());
  char mask[4];
  std::memcpy(mask, &mask_word, 4);
  frame.append(mask, 4);
  const std::size_t at = frame.size();
  frame.append(payload);
  for (std::size_t i = 0; i < n; ++i) frame[at + i] ^= mask[i & 3];
  write_all(frame.data(), frame.size(), until);
}

void WebSocket::send_text(std::string_view payload, Clock::time_point until) {
  send_frame(kText, payload, until);
}

// The descriptor is shut down but not closed, so its number cannot be reused while a reader still
// polls it; that reader wakes and, once at end of stream, answers kClosed. A failed close frame
// does not stop the shutdown.
void WebSocket::close(Clock::time_point until) noexcept {
  try {
    send_frame(kClose, std::string_view("\x03\xe8", 2), until);  // 1000: normal closure
  } catch (const std::exception&) {
  }
  ::shutdown(fd_, SHUT_RDWR);
}

std::size_t WebSocket::frame_size() const {
  const auto h =
      read_header(reinterpret_cast<const unsigned char*>(buffer_.data() + begin_), end_ - begin_);
  if (!h.complete) return 0;
  // Checked first, so a length above the limit never reaches the sum below or makes read() grow
  // the buffer for it.
  if (h.payload > max_message_bytes_) {
    throw ConnectionError("message of " + std::to_string(h.payload) + " bytes is too big");
  }
  return h.header + static_cast<std::size_t>(h.payload);
}

bool WebSocket::message_buffered() const {
  // A whole frame waits; it may be a control frame or a fragment, which read() then takes
  // before it waits on the socket again.
  try {
    const std::size_t size = frame_size();
    return size != 0 && end_ - begin_ >= size;
  } catch (const ConnectionError&) {
    return true;  // read() reports it
  }
}

bool WebSocket::take_frames(std::string& message) {
  // Control frames such as ping may come between the fragments of a message, so they leave message
  // and fragmented_ untouched and the loop moves on to the next frame.
  for (;;) {
    const std::size_t size = frame_size();
    if (size == 0 || end_ - begin_ < size) return false;
    auto* p = reinterpret_cast<unsigned char*>(buffer_.data() + begin_);
    const FrameHeader h = read_header(p, size);
    char* payload = buffer_.data() + begin_ + h.header;
    const std::size_t length = static_cast<std::size_t>(h.payload);
    if (h.masked) {
      const unsigned char* mask = p + h.header - 4;
      for (std::size_t i = 0; i < length; ++i) payload[i] ^= static_cast<char>(mask[i & 3]);
    }
    const bool fin = (p[0] & 0x80) != 0;
    const unsigned opcode = p[0] & 0x0F;
    const std::string_view data(payload, length);
    bool complete = false;
    switch (opcode) {
      case kText:
      case kBinary:
        if (fragmented_) throw ConnectionError("a new message inside a fragmented one");
        message.assign(data);
        complete = fin;
        fragmented_ = !fin;
        break;
      case kContinuation:
        if (!fragmented_) throw ConnectionError("a continuation without a message");
        // frame_size() limits one frame, this the sum of fragments. With a limit of 256 MiB, two
        // fragments of 200 MiB each pass there and the second fails here.
        if (message.size() + length > max_message_bytes_) {
          throw ConnectionError("message of more than " + std::to_string(max_message_bytes_) +
                                " bytes is too big");
        }
        message.append(data);
        if (fin) {
          fragmented_ = false;
          complete = true;
        }
        break;
      case kPing:
        send_frame(kPong, data, Clock::now() + std::chrono::seconds(5));
        break;
      case kPong:
        break;
      case kClose:
        throw ConnectionError("closed by the browser");
      default:
        throw ConnectionError("unknown WebSocket frame " + std::to_string(opcode));
    }
    begin_ += size;
    if (begin_ == end_) begin_ = end_ = 0;
    if (complete) return true;
  }
}

WebSocket::Read WebSocket::read(std::string& message, Clock::time_point until, bool watch_interrupt,
                                std::string& why) {
  for (;;) {
    std::size_t need = kReadChunk;
    try {
      if (take_frames(message)) return Read::kMessage;
      const std::size_t size = frame_size();
      // Makes room for the rest of a large frame at once: with a frame of 1,000,000 bytes and
      // 300,000 buffered, need is 700,000, above the 262,144 of kReadChunk.
      if (size > end_ - begin_) need = std::max(need, size - (end_ - begin_));
    } catch (const ConnectionError& e) {
      why = e.what();
      return Read::kClosed;
    }
    // Room for what is missing: move the unread part to the front, then grow.
    if (begin_ > 0 && buffer_.size() - end_ < need) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (buffer_.size() - end_ < need) buffer_.resize(end_ + need);

    pollfd fds[2] = {{fd_, POLLIN, 0}, {interrupt_fd(), POLLIN, 0}};
    // With watch_interrupt false the second entry is not polled and its revents stays 0. A
    // deadline already past makes this a check without waiting, so bytes that have arrived are
    // still read.
    const int ready = ::poll(fds, watch_interrupt ? 2 : 1, millis_until(until));
    if (ready < 0 && errno != EINTR) {
      why = errno_text(errno);
      return Read::kClosed;
    }
    // A wake-up whose interrupt is gone already is taken and the wait goes on.
    if (watch_interrupt && (fds[1].revents & POLLIN) != 0 && take_interrupt_wakeup()) {
      return Read::kInterrupt;
    }
    // A capped wait or a signal can end poll early, so the deadline is compared again before
    // answering kTimeout; buffer_ and message keep their partial contents for the next call.
    if (ready <= 0 || fds[0].revents == 0) {
      if (Clock::now() >= until) return Read::kTimeout;
      continue;
    }
    const ssize_t n = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
    if (n > 0) {
      end_ += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    why = n == 0 ? "closed by the browser" : errno_text(errno);
    return Read::kClosed;
  }
}

}  // namespace gleanstack::browser::cdp
