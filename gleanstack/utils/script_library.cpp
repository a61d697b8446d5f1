/*
 * Finds script texts on disk, keeps them in memory and fills templates with parameters. A request
 * goes through the free functions to the single ScriptLibrary, whose load tries the cache, then a
 * direct path, then each search directory in order; load_with_params passes the text on to
 * fill_template. One mutex guards both the directory list and the cache, and it is released while
 * files are read. A cached text stays in use until clear_cache runs, even if its file changes or a
 * new search directory is added.
 */
#include "gleanstack/utils/script_library.h"

#include <dlfcn.h>

#include <array>

#include "gleanstack/core/errors.h"
#include "gleanstack/core/files.h"
#include "gleanstack/core/text.h"
#include "gleanstack/core/values.h"

#ifndef GLEANSTACK_SOURCE_PACKAGE_DIR
#error "GLEANSTACK_SOURCE_PACKAGE_DIR must name the source tree's package folder"
#endif

namespace gleanstack::utils {
namespace fs = std::filesystem;
namespace {

constexpr std::array<const char*, 2> kExtensions = {".js", ".mjs"};

// These two names are skipped in actions/js_templates only and can still be found in another
// directory. `dir` must be in pure form: with a trailing slash filename() would be empty and the
// test would not match.
bool is_blocked(const std::string& name, const fs::path& dir) {
  if (name != "probe_repeated_nodes" && name != "probe_ecom_products") return false;
  return dir.filename() == "js_templates" && dir.parent_path().filename() == "actions";
}

// The path as a pure path value compares: "a/./b/" and "a//b" are "a/b", "" is ".".
fs::path pure_form(const fs::path& path) {
  fs::path out;
  for (const auto& part : path) {
    // Iterating a path with a trailing slash yields an empty last part, which is dropped here.
    // ".." is kept, because removing it could change the target when a symlink is involved.
    if (part.empty() || part == ".") continue;
    out /= part;
  }
  return out.empty() ? fs::path(".") : out;
}

std::string read_text(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec))
    throw OSError("[Errno 21] Is a directory: '" + path.string() + "'");
  const std::string raw = read_file(path);
  if (!is_valid_utf8(raw)) {
    throw ValueError("'utf-8' codec can't decode " + path.string() + ": invalid UTF-8");
  }
  std::string text;
  text.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // Line ends become "\n": "a\r\nb\rc" turns into "a\nb\nc". The extra step over "\n" keeps a CR
    // LF pair from giving two lines.
    if (raw[i] == '\r') {
      text.push_back('\n');
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    } else {
      text.push_back(raw[i]);
    }
  }
  return text;
}

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

fs::path package_root() {
  static const fs::path root = [] {
    Dl_info info{};
    // Asks the dynamic linker which loaded binary holds this function, so the scripts are sought
    // beside that binary rather than in the working directory.
    if (dladdr(reinterpret_cast<void*>(&package_root), &info) != 0 && info.dli_fname != nullptr) {
      const fs::path installed = fs::path(info.dli_fname).parent_path() / "gleanstack";
      // The installed folder is used only if its scripts are there; otherwise the path set at
      // build time serves. The choice is made once per process.
      if (path_exists(installed / "browser" / "js_scripts")) return installed;
    }
    return fs::path(GLEANSTACK_SOURCE_PACKAGE_DIR);
  }();
  return root;
}

ScriptLibrary::ScriptLibrary() {
  const fs::path root = package_root();
  // The order matters: a name present in both folders is taken from js_scripts.
  base_paths_ = {pure_form(root / "browser" / "js_scripts"),
                 pure_form(root / "actions" / "js_templates")};
}

ScriptLibrary& ScriptLibrary::instance() {
  static ScriptLibrary library;
  return library;
}

void ScriptLibrary::add_search_path(const fs::path& path) {
  // Entries are stored in pure form, so the plain comparison below is enough to spot a duplicate.
  const fs::path dir = pure_form(path);
  std::lock_guard lock(mutex_);
  for (const auto& p : base_paths_) {
    if (p == dir) return;
  }
  base_paths_.push_back(dir);
}

std::vector<fs::path> ScriptLibrary::search_paths() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, which lets load walk the directories without holding the lock.
  return base_paths_;
}

// With `use_cache` false the cache is neither read nor updated. The mutex is not recursive, so it
// must be free when search_paths is called. Two threads that miss at once may both read the file,
// and the later one's text stays. A failed search is not remembered.
std::string ScriptLibrary::load(const std::string& name, bool use_cache) {
  if (use_cache) {
    std::lock_guard lock(mutex_);
    if (auto it = cache_.find(name); it != cache_.end()) return it->second;
  }
  auto remember = [&](std::string text) {
    if (use_cache) {
      std::lock_guard lock(mutex_);
      cache_[name] = text;
    }
    return text;
  };
  // A name with a separator is first tried as a path as it stands; if nothing is there, it goes on
  // to the search directories, where "sub/x" can match "sub/x.js".
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos) {
    if (path_exists(name)) return remember(read_text(name));
  }
  const auto dirs = search_paths();
  for (const auto& dir : dirs) {
    for (const char* ext : kExtensions) {
      if (is_blocked(name, dir)) continue;
      const fs::path candidate = dir / (name + ext);
      if (path_exists(candidate)) return remember(read_text(candidate));
    }
  }
  Json listed = Json::array();
  for (const auto& dir : dirs) listed.push_back(dir.string());
  throw FileNotFoundError("JS file '" + name + "' not found in search paths: " + text_form(listed));
}

std::string fill_template(std::string_view script, const Json& params) {
  if (!params.is_object() || params.empty()) return std::string(script);
  // Placeholder texts in the map's order; "{{key}}" is tried before "${key}".
  std::vector<std::pair<std::string, std::string>> fills;
  for (auto it = params.begin(); it != params.end(); ++it) {
    // A text value "a" is inserted with its quotes for "{{key}}" and bare for "${key}".
    fills.emplace_back("{{" + it.key() + "}}", json_text(it.value(), /*ensure_ascii=*/false));
    fills.emplace_back("${" + it.key() + "}", text_form(it.value()));
  }
  std::string out;
  out.reserve(script.size());
  // Inserted values are not scanned again, so a value that contains "{{b}}" stays as written. A
  // placeholder without a matching key is copied through character by character.
  for (std::size_t i = 0; i < script.size();) {
    bool replaced = false;
    if (script[i] == '{' || script[i] == '$') {
      for (const auto& [placeholder, value] : fills) {
        if (script.compare(i, placeholder.size(), placeholder) == 0) {
          out.append(value);
          i += placeholder.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out.push_back(script[i++]);
  }
  return out;
}

std::string ScriptLibrary::load_with_params(const std::string& name, const Json& params) {
  // Loading comes first, so a missing script is reported before parameters of the wrong type.
  const std::string script = load(name, true);
  return fill_template(script, require_map(params, "params"));
}

void ScriptLibrary::clear_cache() {
  std::lock_guard lock(mutex_);
  cache_.clear();
}

void ScriptLibrary::preload(const std::vector<std::string>& names) {
  for (const auto& name : names) {
    try {
      load(name, true);
    } catch (const FileNotFoundError&) {
    }
  }
}

ScriptLibrary& get_script_library() { return ScriptLibrary::instance(); }

std::string load_js(const std::string& name, bool use_cache) {
  return ScriptLibrary::instance().load(name, use_cache);
}

std::string load_js_with_params(const std::string& name, const Json& params) {
  return ScriptLibrary::instance().load_with_params(name, params);
}

}  // namespace gleanstack::utils
