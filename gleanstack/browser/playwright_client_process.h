// The driver child process: its pipes, its stderr reader and its reaping.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace gleanstack::browser::playwright {

// An owned file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() noexcept;
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// `argv` run as a child in its own process group, with its stdin and stdout as pipes and its
// stderr read line by line on a thread, and a private temporary folder as its TMPDIR. The
// destructor stops and reaps it; the folder goes with it.
class DriverProcess {
 public:
  using LineCallback = std::function<void(const std::string&)>;

  // Throws std::runtime_error when the program cannot be started.
  DriverProcess(const std::vector<std::string>& argv, LineCallback on_stderr_line);
  ~DriverProcess();
  DriverProcess(const DriverProcess&) = delete;
  DriverProcess& operator=(const DriverProcess&) = delete;

  static constexpr std::size_t kClosed = static_cast<std::size_t>(-1);
  static constexpr std::size_t kNothing = static_cast<std::size_t>(-2);
  static constexpr int kReadable = 1;
  static constexpr int kWritable = 2;

  // Writes what the child's stdin takes without blocking: the count (0 when the pipe is
  // full), or kClosed when the child no longer reads.
  std::size_t write_some(const char* data, std::size_t size);
  // Reads what is available from the child's stdout: the count, 0 at end of file, or
  // kNothing when nothing is there yet.
  std::size_t read_some(char* data, std::size_t size);
  // Blocks until stdout is readable (or stdin writable, when asked) and answers kReadable |
  // kWritable; a pending interrupt throws Interrupted.
  int wait_io(bool want_write);

  // Closes stdin, waits up to `grace` for the child to end, then TERM and KILL to its group;
  // reaps it, ends the stderr reader and removes the temporary folder. Idempotent.
  void stop(std::chrono::milliseconds grace);

  pid_t pid() const { return reaped_ ? -1 : pid_; }
  // The child's TMPDIR; empty once removed.
  const std::filesystem::path& temp_dir() const { return temp_dir_; }
  // "exited with code N" / "killed by signal N" once reaped, else "running".
  std::string exit_text() const;
  // The last lines the child wrote to stderr.
  std::string stderr_tail() const;

 private:
  // True once the child has ended (not yet reaped); reads its output meanwhile.
  bool wait_exited(std::chrono::milliseconds timeout);
  void read_stderr(int fd, int wake_fd);
  void remove_temp_dir();

  pid_t pid_ = -1;
  bool reaped_ = false;
  std::filesystem::path temp_dir_;
  int status_ = 0;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd wake_write_;  // closing it ends the stderr reader
  std::thread stderr_thread_;
  LineCallback on_line_;
  mutable std::mutex tail_mutex_;
  std::deque<std::string> tail_;
};

}  // namespace gleanstack::browser::playwright
