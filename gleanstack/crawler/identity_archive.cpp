/*
 * Keeps login state per domain in one JSON document, held in data_ and stored in a file. Changes
 * go through update(), which takes the lock, reads the file again, applies the change and saves;
 * look-ups read data_ alone. capture_from() builds an entry from a browser and stores it, and
 * inject_into() writes an entry back once the current page is seen to belong to the domain. A file
 * that cannot be read sets damaged_, which makes the next _save() move it aside before writing a
 * new one.
 */
#include "gleanstack/crawler/identity_archive.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>

#include "gleanstack/core/errors.h"
#include "gleanstack/core/files.h"
#include "gleanstack/core/text.h"
#include "gleanstack/core/values.h"
#include "gleanstack/logging/manager.h"
#include "gleanstack/utils/url.h"

namespace gleanstack::crawler {
namespace {

// Local time in ISO 8601 extended form, with microseconds unless they are zero.
std::string local_iso_now() {
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  std::tm tm{};
  ::localtime_r(&tv.tv_sec, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf);
  // The fraction is padded to six digits: 1500 microseconds give ".001500", whereas ".1500" would
  // read as 150000.
  if (tv.tv_usec != 0) {
    std::snprintf(buf, sizeof buf, ".%06ld", static_cast<long>(tv.tv_usec));
    out += buf;
  }
  return out;
}

Json fresh_document() {
  Json doc = Json::object();
  doc["created_at"] = local_iso_now();
  doc["updated_at"] = local_iso_now();
  doc["domains"] = Json::object();
  return doc;
}

// The path's text without "." steps and doubled separators ("./a//b" -> "a/b").
std::filesystem::path clean_path(const std::filesystem::path& path) {
  const std::string text = path.string();
  std::string out;
  // Exactly two leading slashes are kept, since POSIX lets a system give "//" a meaning of its
  // own; three or more shrink to one. So "///a/./b/" becomes "/a/b". Steps of ".." stay, because
  // dropping them could lead elsewhere when a directory is a symbolic link.
  if (text.starts_with("//") && !text.starts_with("///")) {
    out = "//";
  } else if (text.starts_with("/")) {
    out = "/";
  }
  std::size_t pos = 0;
  bool first = true;
  // The bound includes text.size(): a trailing slash then yields one last empty part, which is
  // skipped, and pos moves past the end.
  while (pos <= text.size()) {
    std::size_t end = text.find('/', pos);
    if (end == std::string::npos) end = text.size();
    const std::string part = text.substr(pos, end - pos);
    if (!part.empty() && part != ".") {
      // `first` decides, not an empty `out`: the root slash may already be there, and "/a" must
      // not turn into "//a".
      if (!first) out += '/';
      out += part;
      first = false;
    }
    pos = end + 1;
  }
  return out.empty() ? std::filesystem::path(".") : std::filesystem::path(out);
}

// The archive document in a file; throws when the file cannot serve as one.
Json read_document(const std::filesystem::path& path) {
  if (std::filesystem::is_directory(path)) throw OSError("Is a directory: " + path.string());
  const std::string text = read_file(path);
  if (!is_valid_utf8(text)) throw ValueError("archive is not UTF-8 text");
  // A byte order mark is valid UTF-8 and passes the check above, so it needs a test of its own.
  if (text.starts_with("\xEF\xBB\xBF")) throw ValueError("Unexpected UTF-8 BOM");
  Json doc = parse_json_lenient(text);
  // Anything but an object cannot serve as the archive document.
  if (!doc.is_object()) throw ValueError("archive is not a JSON object");
  return doc;
}

// Moves an unreadable archive file out of the way under a name that is not taken yet.
std::filesystem::path set_aside(const std::filesystem::path& path) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  const std::string base = path.string() + ".damaged-" + stamp;
  // The stamp only resolves seconds, so two files set aside within one second want the same name;
  // the later one gets "-1", then "-2", up to "-999".
  for (int n = 0; n < 1000; ++n) {
    const std::string target = n == 0 ? base : base + "-" + std::to_string(n);
    // With RENAME_NOREPLACE the kernel itself refuses a taken target, so no other file can be
    // overwritten between a test and the move.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      return target;
    }
    if (errno == EEXIST) continue;
    if (errno == EINVAL || errno == ENOSYS) {  // no RENAME_NOREPLACE on this file system
      std::error_code ec;
      // symlink_status does not follow links, so a link that points nowhere also counts as a taken
      // name.
      if (std::filesystem::exists(std::filesystem::symlink_status(target, ec))) continue;
      if (::rename(path.c_str(), target.c_str()) == 0) return target;
    }
    throw OSError("cannot set aside " + path.string() + ": " + std::strerror(errno));
  }
  throw OSError("cannot set aside " + path.string() + ": no free name");
}

// The map stored under `key` of a domain entry: present values must be maps or null.
Json checked_map(const Json* value, const char* key) {
  if (value == nullptr) return Json::object();
  if (!value->is_object() && !value->is_null()) {
    throw TypeError(std::string(key) + " must be dict, not " + type_name(*value));
  }
  return *value;
}

// Whether `host` is the domain of an archive key or one of its subdomains.
bool host_in_domain(const std::string& host, const std::string& domain) {
  std::string key = ascii_lower(domain);
  if (key.starts_with('[')) {
    const auto close = key.find(']');
    key = key.substr(1, close == std::string::npos ? close : close - 1);
  } else {
    key = key.substr(0, key.find(':'));
  }
  if (host.empty() || key.empty()) return false;
  return host == key || (host.size() > key.size() && host.ends_with("." + key));
}

}  // namespace

SingleUserArchive::SingleUserArchive(const std::filesystem::path& archive_path)
    : path_(clean_path(archive_path)) {
  std::error_code ec;
  // Reading needs no lock, because a save replaces the file as a whole and a reader meets either
  // the old or the new document.
  if (std::filesystem::exists(path_, ec)) {
    _load();
  } else {
    // Another archive object may make the file meanwhile: decide under the lock.
    FileLock lock(lock_path());
    if (std::filesystem::exists(path_, ec)) {
      _load();
    } else {
      data_ = fresh_document();
      _save();
    }
  }
  const std::filesystem::path shown =
      path_.is_absolute() ? path_ : std::filesystem::current_path() / path_;
  logging::get_logger().info("[SingleUserArchive] 使用档案: " + shown.string());
}

std::string SingleUserArchive::domain_from_url(const std::string& url) {
  utils::UrlParts parts;
  try {
    parts = utils::urlsplit(url);
  } catch (const ValueError&) {
    return url;
  }
  const std::string netloc = unicode_lower(parts.netloc);
  return netloc.substr(0, netloc.find(':'));
}

// Serves the constructor, when memory holds nothing worth keeping: a failed read therefore starts
// an empty document, while reload() keeps the one it has. The bad file itself stays in place until
// the next save.
void SingleUserArchive::_load() {
  try {
    data_ = read_document(path_);
    damaged_ = false;
  } catch (const std::exception&) {
    data_ = fresh_document();
    damaged_ = true;
    logging::get_logger().warning("[SingleUserArchive] 档案损坏，已重置");
  }
}

// The lock sits on a file of its own because the archive is replaced at each save; a lock on the
// old file would not hold back a process that opens the new one.
std::filesystem::path SingleUserArchive::lock_path() const { return path_.string() + ".lock"; }

void SingleUserArchive::reload() {
  std::error_code ec;
  if (!std::filesystem::exists(path_, ec)) return;  // gone: the document in memory is written
  try {
    data_ = read_document(path_);
    // Another archive object may have replaced the damaged file since, and a good file must not be
    // set aside.
    damaged_ = false;
  } catch (const std::exception&) {
    damaged_ = true;  // keep the document in memory; the file is set aside at the save
  }
}

// `change` runs after reload() has assigned data_, so it must look things up in data_ itself and
// not use pointers or references taken earlier. It answers whether there is anything to save.
void SingleUserArchive::update(const std::function<bool()>& change) {
  std::optional<FileLock> lock;
  try {
    lock.emplace(lock_path());
  } catch (const OSError&) {
    // As after a failed save: the change stays in memory.
    if (change()) throw;
    return;
  }
  reload();
  if (change()) _save();
}

// Callers hold the lock: the constructor takes it before creating the file, and update() before
// applying a change.
void SingleUserArchive::_save() {
  data_["updated_at"] = local_iso_now();
  const std::string text = json_text(data_, /*ensure_ascii=*/false, /*indent=*/2);
  if (damaged_) {
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(path_, ec);
    // The file may have vanished, for instance when an earlier save set it aside and then failed
    // to write; there is nothing to move then. A directory at the path is left where it is.
    if (std::filesystem::exists(status) && !std::filesystem::is_directory(status)) {
      const auto aside = set_aside(path_);
      logging::get_logger().warning("[SingleUserArchive] 损坏的档案已另存为: " + aside.string());
    }
  }
  // The archive holds session cookies: owner-only, never written in place.
  write_file_atomic(path_, text, 0600);
  // Reached only after a successful write, so a failed one leaves the mark for the next save.
  damaged_ = false;
}

// Returns a pointer into data_, good only until data_ changes; the getters copy the value at once.
// A missing map, domain or key gives nullptr, whereas a stored null gives a pointer to a JSON
// null. A "domains" value or entry of the wrong kind raises TypeError.
const Json* SingleUserArchive::entry_value(const std::string& domain, const char* key) const {
  const auto domains = data_.find("domains");
  if (domains == data_.end() || domains->is_null()) return nullptr;
  if (!domains->is_object()) {
    throw TypeError("domains must be dict, not " + type_name(*domains));
  }
  const auto entry = domains->find(domain);
  if (entry == domains->end()) return nullptr;
  if (!entry->is_object()) {
    throw TypeError("domain entry must be dict, not " + type_name(*entry));
  }
  const auto value = entry->find(key);
  return value == entry->end() ? nullptr : &*value;
}

bool SingleUserArchive::has_domain(const std::string& domain) const {
  const auto domains = data_.find("domains");
  return domains != data_.end() && domains->is_object() && domains->contains(domain);
}

Json SingleUserArchive::get_cookies(const std::string& domain) const {
  return checked_map(entry_value(domain, "cookies"), "cookies");
}

Json SingleUserArchive::get_cookies_raw(const std::string& domain) const {
  const Json* value = entry_value(domain, "cookies_raw");
  return value == nullptr ? Json::array() : *value;
}

Json SingleUserArchive::get_storage(const std::string& domain) const {
  return checked_map(entry_value(domain, "storage"), "storage");
}

void SingleUserArchive::clear_domain(const std::string& domain) {
  bool removed = false;
  update([&] {
    // Tested inside the change, after the file was read again, so an entry that another archive
    // object saved meanwhile is found and removed too.
    if (!has_domain(domain)) return false;
    data_["domains"].erase(domain);
    return removed = true;
  });
  // A failed lock or save throws out of update(), so this line reports only removals that reached
  // the file.
  if (removed) logging::get_logger().info("[SingleUserArchive] 已清除域会话: " + domain);
}

void SingleUserArchive::capture_from(browser::BrowserAdapter& browser, const std::string& domain,
                                     const std::optional<std::string>& login_url) {
  try {
    Json raw = browser.get_cookies_sync();
    if (!raw.is_array()) throw TypeError("cookies must be list, not " + type_name(raw));
    Json cookies = Json::object();
    for (const Json& record : raw) {
      if (!record.is_object()) {
        throw TypeError("cookie record must be dict, not " + type_name(record));
      }
      const Json name = value_or(record, "name", nullptr);
      // A record without a name is left out of the map but stays in the raw list.
      if (!truthy(name)) continue;
      // Cookies that share a name overwrite each other here and the last one wins, while the raw
      // list keeps them all: two records named "sid" are logged as cookies=1, raw=2.
      cookies[name.is_string() ? name.get<std::string>() : text_form(name)] =
          value_or(record, "value", nullptr);
    }
    Json storage = Json::object();
    storage["localStorage"] = _extract_storage(browser, "localStorage");
    storage["sessionStorage"] = _extract_storage(browser, "sessionStorage");

    Json entry = Json::object();
    entry["cookies"] = cookies;
    entry["cookies_raw"] = raw;
    entry["storage"] = storage;
    entry["login_timestamp"] = local_iso_now();
    entry["login_url"] = login_url ? Json(*login_url) : Json(nullptr);

    // The browser has been read in full by now, so the lock is not held during its calls.
    update([&] {
      // Indexing creates a missing "domains" as null, which the next line turns into an empty map.
      Json& domains = data_["domains"];
      if (domains.is_null()) domains = Json::object();
      if (!domains.is_object()) throw TypeError("domains must be dict, not " + type_name(domains));
      // Replaces an earlier entry as a whole; old and new cookies are not merged.
      domains[domain] = entry;
      return true;
    });
    logging::get_logger().info("[SingleUserArchive] 捕获会话: domain=" + domain + ", cookies=" +
                  std::to_string(cookies.size()) + ", raw=" + std::to_string(raw.size()) +
                  ", local=" + std::to_string(storage["localStorage"].size()) +
                  ", session=" + std::to_string(storage["sessionStorage"].size()));
  } catch (const std::exception& e) {
    logging::get_logger().error(std::string("[SingleUserArchive] 捕获会话失败: ") + e.what());
  }
}

// The script answers JSON text, which is decoded here; a driver that hands back a map is accepted
// as well. Every failure ends as an empty map, so one unreadable storage kind does not stop the
// capture of the rest.
Json SingleUserArchive::_extract_storage(browser::BrowserAdapter& browser,
                                         const std::string& kind) {
  try {
    const Json result =
        browser.eval_js("JSON.stringify(Object.fromEntries(Object.entries(" + kind + ")))");
    if (result.is_string()) {
      Json decoded = parse_json_lenient(result.get_ref<const std::string&>());
      if (decoded.is_object()) return decoded;
      return Json::object();
    }
    if (!truthy(result)) return Json::object();
    if (result.is_object()) return result;
  } catch (const std::exception&) {
  }
  return Json::object();
}

// True means that an entry exists, not that anything was written: a page of another host and
// failed browser writes also end in true.
bool SingleUserArchive::inject_into(browser::BrowserAdapter& browser, const std::string& domain) {
  if (!has_domain(domain)) return false;

  // Cookies bind to the current page and storage is written into it: only a page of the
  // archived site may receive them.
  std::string host;
  try {
    // When the address cannot be had, `host` stays empty, and host_in_domain() turns an empty host
    // down.
    host = utils::url_host(browser.current_url());
  } catch (const std::exception&) {
  }
  if (!host_in_domain(host, domain)) {
    logging::get_logger().warning("[SingleUserArchive] 当前页面不属于该域，跳过注入: domain=" + domain +
                     ", host=" + host);
    return true;
  }

  // This look-up stands outside the try, so a stored value of the wrong kind raises TypeError to
  // the caller.
  const Json cookies = get_cookies(domain);
  if (truthy(cookies)) {
    try {
      browser.set_cookies(cookies);
      logging::get_logger().info("[SingleUserArchive] 注入 cookies: domain=" + domain +
                    ", count=" + std::to_string(cookies.size()));
    } catch (const std::exception& e) {
      logging::get_logger().warning(std::string("[SingleUserArchive] 注入 cookies 失败: ") + e.what());
    }
  }
  const Json storage = get_storage(domain);
  if (truthy(storage)) _inject_storage(browser, storage);
  return true;
}

void SingleUserArchive::_inject_storage(browser::BrowserAdapter& browser, const Json& storage) {
  try {
    const Json local = value_or(storage, "localStorage", Json::object());
    const Json session = value_or(storage, "sessionStorage", Json::object());
    const auto write_all = [&browser](const Json& items, const char* kind) {
      if (!items.is_object()) {
        throw TypeError(std::string(kind) + " must be dict, not " + type_name(items));
      }
      for (auto it = items.begin(); it != items.end(); ++it) {
        // Writing key and value as JSON text quotes and escapes them for the script, so a quote
        // mark inside a value cannot end the literal early.
        browser.eval_js(std::string(kind) + ".setItem(" + json_text(Json(it.key())) + ", " +
                        json_text(it.value()) + ")");
      }
    };
    write_all(local, "localStorage");
    write_all(session, "sessionStorage");
    logging::get_logger().info("[SingleUserArchive] 注入 storage: local=" + std::to_string(local.size()) +
                  ", session=" + std::to_string(session.size()));
  } catch (const std::exception& e) {
    logging::get_logger().warning(std::string("[SingleUserArchive] 注入 storage 失败(忽略): ") + e.what());
  }
}

}  // namespace gleanstack::crawler
