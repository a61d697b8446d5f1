// The per-host plan cache: one JSON file per site host (and port) in a folder the host chooses.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "gleanstack/llm/plan_config.h"

namespace gleanstack::llm {

class PlanConfigCache {
 public:
  // Resolves `root` to an absolute path without links and creates it with its parents.
  // Failures raise OSError.
  explicit PlanConfigCache(const std::filesystem::path& root);

  // The cache key of an address: its host and port, trimmed, lower-cased, ":" and "/" as "_";
  // the path when it has no authority; "unknown" when both are empty. Always a single file
  // name. An address with unbalanced IPv6 brackets raises ValueError.
  static std::string key_from_url(std::string_view url);
  // root / (key + ".json"), shortened by fit_file_name when too long for a file name;
  // touches no file.
  std::filesystem::path path_for(std::string_view url) const;

  // The plan stored for the address's host, or nullopt. Read and rebuild failures are
  // logged as warnings and answered with nullopt.
  std::optional<PlanConfig> load(std::string_view url) const;
  // Writes the plan's map form over the host's file (atomically, owner-only: mode 0600).
  // Failures are logged.
  void save(std::string_view url, const PlanConfig& plan_config) const;
  // Deletes the host's file when there is one. Failures are logged.
  void remove(std::string_view url) const;
  // Makes sure the folder of the host's file exists; answers the file's path.
  std::filesystem::path touch(std::string_view url) const;

  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

}  // namespace gleanstack::llm
