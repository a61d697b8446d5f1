/*
 * Keeps one plan per site host as a JSON file under a root folder fixed at construction. Each
 * operation turns the address into a key with key_from_url and into a file with path_for, so all
 * pages of a host share one plan and a later save replaces the earlier one. Loading treats
 * unreadable content as a missing plan, and saving logs its failures, so a broken cache file does
 * not stop the caller.
 */
#include "gleanstack/llm/recipe_store.h"

#include <exception>
#include <memory>
#include <system_error>

#include "gleanstack/core/errors.h"
#include "gleanstack/core/files.h"
#include "gleanstack/core/text.h"
#include "gleanstack/logging/manager.h"
#include "gleanstack/utils/url.h"

namespace gleanstack::llm {
namespace fs = std::filesystem;

PlanConfigCache::PlanConfigCache(const fs::path& root) {
  try {
    const fs::path absolute = fs::absolute(root);
    fs::create_directories(absolute);
    // canonical fails on a path that does not exist, so the folder has to be created first.
    root_ = fs::canonical(absolute);
  } catch (const fs::filesystem_error& e) {
    throw OSError(e.what());
  }
}

std::string PlanConfigCache::key_from_url(std::string_view url) {
  const utils::UrlParts parts = utils::urlsplit(url);
  std::string host = parts.netloc;
  // Drops user info up to the last "@", keeping credentials out of file names: an authority of
  // "user:pw@Shop:8080" ends as the key "shop_8080".
  if (const auto at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
  if (host.empty()) host = parts.path;
  if (host.empty()) host = "unknown";
  std::string key = unicode_lower(strip(host));
  // Each key is one file name inside the cache folder: no separators, no NUL bytes.
  for (char& c : key) {
    if (c == ':' || c == '/' || c == '\0') c = '_';
  }
  // Stripping can empty a host made only of blanks, so the fallback is needed a second time.
  return key.empty() ? "unknown" : key;
}

fs::path PlanConfigCache::path_for(std::string_view url) const {
  // A key too long for a file name maps to a shortened name with a hash of the whole one.
  return root_ / fit_file_name(key_from_url(url) + ".json");
}

std::optional<PlanConfig> PlanConfigCache::load(std::string_view url) const {
  const fs::path path = path_for(url);
  if (!fs::exists(path)) return std::nullopt;
  Json data;
  try {
    const std::string text = read_file(path);
    if (!is_valid_utf8(text)) throw ValueError("the file is not valid UTF-8 text");
    data = parse_json_lenient(text);
  } catch (const std::exception& e) {
    logging::get_logger().warning("[PlanConfigCache] Failed to read cache " + path.string() + ": " +
                                  e.what());
    return std::nullopt;
  }
  try {
    // When a section of the plan is malformed, from_dict has already logged an error, so one bad
    // file can leave both that error and the warning below.
    return PlanConfig::from_dict(data);
  } catch (const std::exception& e) {
    logging::get_logger().warning("[PlanConfigCache] Failed to deserialize cache " + path.string() +
                                  ": " + e.what());
    return std::nullopt;
  }
}

void PlanConfigCache::save(std::string_view url, const PlanConfig& plan_config) const {
  const fs::path path = path_for(url);
  try {
    // Building the text inside the try block means a plan that cannot be serialised is logged too,
    // and the existing file stays untouched because writing has not begun.
    const std::string text = json_text(plan_config.to_dict(), /*ensure_ascii=*/false, 2);
    // Plans can carry site details: owner-only, as the login archive.
    write_file_atomic(path, text, 0600);
  } catch (const std::exception& e) {
    logging::get_logger().warning("[PlanConfigCache] Failed to persist cache " + path.string() +
                                  ": " + e.what());
  }
}

void PlanConfigCache::remove(std::string_view url) const {
  const fs::path path = path_for(url);
  if (!fs::exists(path)) return;
  std::error_code ec;
  // remove answers false without an error code when the file vanished after the exists check; the
  // code is filled in so that this case is logged too.
  if (!fs::remove(path, ec) && !ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
  if (ec) {
    logging::get_logger().warning("[PlanConfigCache] Failed to remove cache " + path.string() +
                                  ": " + ec.message());
  }
}

fs::path PlanConfigCache::touch(std::string_view url) const {
  const fs::path path = path_for(url);
  try {
    // Only the folder is made, not the file. This also restores a root that was deleted after
    // construction.
    fs::create_directories(path.parent_path());
  } catch (const fs::filesystem_error& e) {
    throw OSError(e.what());
  }
  return path;
}

}  // namespace gleanstack::llm
