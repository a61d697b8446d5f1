// Whole-file reads, safe whole-file writes and file names that fit the file system.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace gleanstack {

// The longest file name, in bytes, that the usual Linux file systems accept.
inline constexpr std::size_t kMaxFileNameBytes = 255;

// `name` as it fits kMaxFileNameBytes with `reserve` bytes to spare (for a ".part" or a
// " (1)" added later). A name that fits is returned unchanged. A longer one is shortened as
// browsers do: its extension (from its last ".", unless that dot is its first or last
// character) is kept when it leaves room, the rest is cut at a UTF-8 character boundary, and
// "~" with 8 hex digits of a hash of the whole name goes before the extension, so that long
// names sharing a beginning stay apart. The same name always gives the same result.
// ValueError when `reserve` leaves no room for a shortened name.
std::string fit_file_name(std::string_view name, std::size_t reserve = 0);

// Reads a whole file as bytes; throws FileNotFoundError or OSError.
std::string read_file(const std::filesystem::path& path);

// Replaces `path` with `content` atomically: a new temporary file in the same folder (created
// exclusively, symlinks never followed, given `mode`), written, synced, then renamed over
// `path`. Nothing is left behind on failure. Throws OSError.
void write_file_atomic(const std::filesystem::path& path, const std::string& content,
                       mode_t mode = 0644);

// An exclusive advisory lock (flock) on `lock_path`, held while the object lives. Blocks until
// the lock is free; the file is created owner-only when missing, never through a link, and is
// left in place. Throws OSError, or Interrupted when an interrupt arrives while waiting.
class FileLock {
 public:
  explicit FileLock(const std::filesystem::path& lock_path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace gleanstack
