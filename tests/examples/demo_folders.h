// The demo program's folders in the temporary folder.
#pragma once

#include <filesystem>
#include <set>
#include <string>

namespace gleanstack::testing {

inline std::set<std::string> demo_folders() {
  std::set<std::string> names;
  for (const auto& e :
       std::filesystem::directory_iterator(std::filesystem::temp_directory_path())) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("gleanstack-demo-")) names.insert(name);
  }
  return names;
}

}  // namespace gleanstack::testing
