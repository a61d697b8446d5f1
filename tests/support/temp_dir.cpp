/*
 * Makes uniquely named folders that live as long as their TempDir, picks a parent folder short
 * enough for a browser's socket path, and passes file reads and writes on to the core helpers.
 */
#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "gleanstack/core/files.h"

namespace gleanstack::testing {

TempDir::TempDir(const std::string& prefix, const std::filesystem::path& parent) {
  const std::filesystem::path base =
      parent.empty() ? std::filesystem::temp_directory_path() : parent;
  std::string tmpl = (base / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path browser_temp_parent() {
  // sun_path holds 107 characters; the browser adds 45 and the caller's folder about 12.
  constexpr std::size_t kRoom = 107 - 45 - 12;
  std::filesystem::path base = std::filesystem::temp_directory_path();
  // kRoom is 50: a path of 50 characters is kept, one of 51 gives way to /tmp.
  if (base.string().size() > kRoom) base = "/tmp";
  return base;
}

std::string read_file(const std::filesystem::path& path) { return gleanstack::read_file(path); }

void write_file(const std::filesystem::path& path, const std::string& content) {
  gleanstack::write_file_atomic(path, content);
}

}  // namespace gleanstack::testing
