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

}  // namespace gleanstack
