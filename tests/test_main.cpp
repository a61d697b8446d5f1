// The main of every test program. The program's temporary files, and those of every browser,
// driver or program it starts, go into a folder of its own that is removed when it ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

std::string& private_tmpdir() {
  static std::string path;
  return path;
}

void remove_private_tmpdir() {
  std::error_code ec;
  if (!private_tmpdir().empty()) std::filesystem::remove_all(private_tmpdir(), ec);
}

// Short on purpose: browsers keep a socket path below it, and those are limited to 107 bytes.
void use_private_tmpdir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "gst-XXXXXX").string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) return;
  private_tmpdir() = buf.data();
  ::setenv("TMPDIR", private_tmpdir().c_str(), 1);
  // Registered before any shared browser exists, so it runs after they are stopped.
  std::atexit(remove_private_tmpdir);
}

}  // namespace

int main(int argc, char** argv) {
  use_private_tmpdir();
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
