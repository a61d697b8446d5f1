// One user's login state (cookies and web storage) per site domain, kept in one JSON file,
// captured from a browser and injected into it again.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "gleanstack/browser/base.h"
#include "gleanstack/core/json.h"

namespace gleanstack::crawler {

class SingleUserArchive {
 public:
  // Opens the archive file, or creates it at once when nothing exists at the path.
  explicit SingleUserArchive(const std::filesystem::path& archive_path = "./user_archive.json");

  // The archive key of an address: its network location in lower case, cut at the first
  // colon; empty without one; the address unchanged when it cannot be split.
  static std::string domain_from_url(const std::string& url);

  // The archive file's path as given, without "." steps and doubled separators.
  const std::filesystem::path& path() const { return path_; }
  // The archive document, as written to the file at each save.
  const Json& data() const { return data_; }

  bool has_domain(const std::string& domain) const;
  // The stored cookie name-to-value map (empty when none; null when stored as null).
  Json get_cookies(const std::string& domain) const;
  // The stored cookie records as the driver reported them (empty list when none).
  Json get_cookies_raw(const std::string& domain) const;
  // The stored {"localStorage": {...}, "sessionStorage": {...}} map (empty when none).
  Json get_storage(const std::string& domain) const;
  // Removes a domain's entry and saves; does nothing for an unknown domain.
  void clear_domain(const std::string& domain);

  // Stores the browser's cookies and web storage under `domain` and saves the archive.
  // Failures are logged, never raised.
  //
  // Saves of a change (capture, clear_domain) hold an exclusive lock on "<path>.lock" and read
  // the file again first, so entries that other archive objects saved meanwhile, in this
  // process or another, are kept. Look-ups answer from memory.
  void capture_from(browser::BrowserAdapter& browser, const std::string& domain,
                    const std::optional<std::string>& login_url = std::nullopt);
  // Puts a stored entry back into the browser's current page, when that page belongs to the
  // domain. False when there is no entry; browser failures are logged, not raised.
  bool inject_into(browser::BrowserAdapter& browser, const std::string& domain);

 private:
  void _load();
  void _save();
  // Runs `change` on the document read again under the lock, then saves when it answers true.
  // Without the lock the change is made in memory only and the lock's error passes on (unless
  // there was nothing to save).
  void update(const std::function<bool()>& change);
  void reload();
  std::filesystem::path lock_path() const;
  static Json _extract_storage(browser::BrowserAdapter& browser, const std::string& kind);
  static void _inject_storage(browser::BrowserAdapter& browser, const Json& storage);
  const Json* entry_value(const std::string& domain, const char* key) const;

  std::filesystem::path path_;
  Json data_;
  bool damaged_ = false;  // the file on disk could not be read; set it aside at the next save
};

}  // namespace gleanstack::crawler
