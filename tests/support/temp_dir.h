// A fresh directory removed with everything in it when the object goes away.
#pragma once

#include <filesystem>
#include <string>

namespace gleanstack::testing {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "gleanstack-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Reads a whole file as bytes.
std::string read_file(const std::filesystem::path& path);
// Writes a whole file.
void write_file(const std::filesystem::path& path, const std::string& content);

}  // namespace gleanstack::testing
