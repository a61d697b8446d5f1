// Whole-file reads and safe whole-file writes.
#pragma once

#include <filesystem>
#include <string>

#include <sys/types.h>

namespace gleanstack {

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
