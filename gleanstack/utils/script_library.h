// In-page script files: found by name in the search directories or by path, read once and
// cached; templates get their {{key}} / ${key} placeholders filled.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "gleanstack/core/json.h"

namespace gleanstack::utils {

class ScriptLibrary {
 public:
  // The one process-wide instance (made on first use).
  static ScriptLibrary& instance();

  ScriptLibrary(const ScriptLibrary&) = delete;
  ScriptLibrary& operator=(const ScriptLibrary&) = delete;

  // Appends a search directory unless an equal one is already listed ("d/", "d/." and "d" are
  // equal); it need not exist.
  void add_search_path(const std::filesystem::path& path);

  // The text of a script, by name (".js" then ".mjs" in each search directory) or by path.
  // Throws FileNotFoundError when no file is found.
  std::string load(const std::string& name, bool use_cache = true);

  // The template `name` with "{{key}}" replaced by the JSON text of params[key] and
  // "${key}" by its plain text form, in one pass over the template. `params` must be a map
  // (TypeError otherwise).
  std::string load_with_params(const std::string& name, const Json& params);

  void clear_cache();

  // Loads each name into the cache; names without a file are skipped.
  void preload(const std::vector<std::string>& names);

  std::vector<std::filesystem::path> search_paths() const;

 private:
  ScriptLibrary();

  mutable std::mutex mutex_;
  std::vector<std::filesystem::path> base_paths_;
  std::map<std::string, std::string, std::less<>> cache_;
};

// The package root: the folder holding browser/js_scripts and actions/js_templates.
std::filesystem::path package_root();

ScriptLibrary& get_script_library();
std::string load_js(const std::string& name, bool use_cache = true);
std::string load_js_with_params(const std::string& name, const Json& params);

// Fills a template's placeholders (the filling step of load_with_params).
std::string fill_template(std::string_view script, const Json& params);

}  // namespace gleanstack::utils
