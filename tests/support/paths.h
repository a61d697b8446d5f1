// Where the tests find their files.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace gleanstack::testing {

inline std::filesystem::path fixtures_dir() { return GLEANSTACK_FIXTURES_DIR; }
inline std::filesystem::path repo_dir() { return GLEANSTACK_REPO_DIR; }
inline std::filesystem::path build_dir() { return GLEANSTACK_BUILD_DIR; }

// True under CI=true, where a missing outside component fails a test instead of skipping it.
inline bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

}  // namespace gleanstack::testing
