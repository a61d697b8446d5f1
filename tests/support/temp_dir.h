// A fresh directory removed with everything in it when the object goes away.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/scoped_env.h"

namespace gleanstack::testing {

class TempDir {
 public:
  // A new folder "<prefix>-XXXXXX" in `parent` (the temporary folder by default).
  explicit TempDir(const std::string& prefix = "gleanstack-test",
                   const std::filesystem::path& parent = {});
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Where a browser's temporary folder goes: the temporary folder when a short folder made in it
// still leaves room for Chromium's socket path ("<folder>/org.chromium.Chromium.XXXXXX/
// SingletonSocket" must fit a socket address), else /tmp.
std::filesystem::path browser_temp_parent();

// Reads a whole file as bytes.
std::string read_file(const std::filesystem::path& path);
// Writes a whole file.
void write_file(const std::filesystem::path& path, const std::string& content);

}  // namespace gleanstack::testing
