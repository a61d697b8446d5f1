// Construction, address extraction, request headers and the parallel download run.
#include "gleanstack/writer/file.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "gleanstack/core/errors.h"
#include "gleanstack/core/text.h"
#include "gleanstack/core/values.h"
#include "gleanstack/logging/manager.h"
#include "gleanstack/utils/url.h"
#include "gleanstack/writer/file_internal.h"

namespace gleanstack::writer {
namespace {

using logging::get_logger;

const char* const kChromeUa = "Chrome/130.0.0.0 Safari/537.36";
const char* const kEdgeUa = "Edg/130.0 Safari/537.36";
const char* const kUaHead =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) ";

// False for an empty segment, so position_of() gets at least one digit to convert.
bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A digit segment as a list position; nullopt when it is past any list.
std::optional<std::size_t> position_of(std::string_view digits) {
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  // Leading zeros are gone by now, so "007" means 7. At most 18 digits remain, which fit 64 bits,
  // so stoull cannot overflow.
  if (digits.size() > 18) return std::nullopt;
  return static_cast<std::size_t>(std::stoull(std::string(digits)));
}

// Calls `found(value, record)` for each present value at `path`; `record` is the position in a
// list result, nullopt for a single record.
void for_each_present(const Json& result, const Json& path,
                      const std::function<void(const Json&, std::optional<std::size_t>)>& found) {
  // Checked ahead of the records, so a path of the wrong kind is noticed even when the result list
  // is empty.
  const std::string& text = require_text(path, "target_path");
  // An element that is not a map raises in _extract_nested_field() and ends the whole extraction,
  // whereas a missing or falsy value is merely passed over.
  if (result.is_array()) {
    for (std::size_t i = 0; i < result.size(); ++i) {
      const Json value = FileDownloader::_extract_nested_field(result[i], text);
      if (truthy(value)) found(value, i);
    }
  } else {
    const Json value = FileDownloader::_extract_nested_field(result, text);
    if (truthy(value)) found(value, std::nullopt);
  }
}

// Walks depth first and in order, giving each text the record number of the value it came from.
// Anything but lists and texts is dropped silently: ["a", ["b", 3]] yields "a" and "b".
void flatten(const Json& item, std::optional<std::size_t> record,
             std::vector<std::pair<std::string, std::optional<std::size_t>>>& out) {
  if (item.is_array()) {
    for (const Json& element : item) flatten(element, record, out);
  } else if (item.is_string()) {
    out.emplace_back(item.get<std::string>(), record);
  }
}

struct Entry {
  std::string url;
  std::optional<std::size_t> record;  // the first record it was found in
};

// The distinct addresses with the record each was first found in.
std::vector<Entry> extract_entries(const Json& result, const Json& target) {
  // A single path becomes a list of one, so both forms run through the same loop.
  Json paths = Json::array();
  if (target.is_string()) {
    paths.push_back(target);
  } else if (target.is_array()) {
    paths = target;
  } else {
    raise_kind_error("target", "str or list", target);
  }
  std::vector<std::pair<std::string, std::optional<std::size_t>>> texts;
  for (const Json& path : paths) {
    for_each_present(result, path, [&](const Json& value, std::optional<std::size_t> record) {
      flatten(value, record, texts);
    });
  }
  // The first sighting wins, by path and then by record. An address found in record 3 under the
  // first path and in record 0 under the second keeps record 3, and with it that record's referer.
  std::vector<Entry> entries;
  std::unordered_set<std::string> seen;
  for (auto& [text, record] : texts) {
    // `seen` stores its own copy, so the text can be moved out on the next line.
    if (text.empty() || !seen.insert(text).second) continue;
    entries.push_back({std::move(text), record});
  }
  return entries;
}

// The referer of each record of a list: its "link", else "page", else "source" when text.
std::vector<std::optional<std::string>> record_referers(const Json& result) {
  std::vector<std::optional<std::string>> referers;
  // Entries of a single record carry no record number, so download() never looks one up in this
  // empty list.
  if (!result.is_array()) return referers;
  // One slot per record, filled or not, keeps the positions equal to Entry::record.
  referers.resize(result.size());
  for (std::size_t i = 0; i < result.size(); ++i) {
    const Json& record = result[i];
    if (!record.is_object()) continue;
    // The first truthy field decides, even if it is not text: a "link" holding 5 leaves the slot
    // empty although "page" may hold an address.
    Json value = value_or(record, "link", nullptr);
    if (!truthy(value)) value = value_or(record, "page", nullptr);
    if (!truthy(value)) value = value_or(record, "source", nullptr);
    if (value.is_string()) referers[i] = value.get<std::string>();
  }
  return referers;
}

// Names match without regard to case. A match is overwritten in place and takes the new spelling,
// so "user-agent" replaces "User-Agent" instead of being sent beside it; if the caller lists a
// name twice, the later value stays.
void set_header(HeaderList& headers, const std::string& name, const std::string& value) {
  const std::string wanted = ascii_lower(name);
  for (auto& [key, existing] : headers) {
    if (ascii_lower(key) == wanted) {
      key = name;
      existing = value;
      return;
    }
  }
  headers.emplace_back(name, value);
}

}  // namespace

// Members are initialised in the order the class declares them, not the order written here.
// save_path_ must stay declared before save_path_text_, the retry, proxy and worker settings
// before state_, and browser_ before use_browser_, or the later ones would read members not yet
// set. A max_workers below 1 is accepted here and refused by download().
FileDownloader::FileDownloader(std::filesystem::path save_path, std::int64_t max_workers,
                               std::int64_t timeout, FileDownloaderOptions options)
    : save_path_(save_path.empty() ? std::filesystem::path(".") : std::move(save_path)),
      save_path_text_(detail::normal_path_text(save_path_)),
      max_workers_(max_workers),
      timeout_(timeout),
      use_browser_headers_(options.use_browser_headers),
      referer_from_url_(options.referer_from_url),
      headers_(options.headers ? std::move(*options.headers) : HeaderList{}),
      retries_(std::max<std::int64_t>(0, options.retries)),
      backoff_factor_(options.backoff_factor),
      trust_env_(options.trust_env),
      tab_ready_timeout_(options.tab_ready_timeout),
      tab_ready_interval_(options.tab_ready_interval),
      state_(std::make_unique<State>(
          detail::RetryPolicy{static_cast<int>(std::min<std::int64_t>(retries_, 1000)),
                              backoff_factor_},
          trust_env_,
          // Every worker's connection stays open for the next file.
          static_cast<long>(std::clamp<std::int64_t>(max_workers_, 5, 1000)))),
      browser_(std::move(options.browser)),
      use_browser_(options.use_browser && browser_ != nullptr) {
  // A folder that already exists leaves `error` clear. The error_code form avoids the library's
  // own exception, so a failure reaches callers as OSError with the system's number and text.
  std::error_code error;
  std::filesystem::create_directories(save_path_, error);
  if (error) {
    throw OSError("[Errno " + std::to_string(error.value()) + "] " + error.message() + ": " +
                  repr_form(Json(save_path_.string())));
  }
}

// Defined here because unique_ptr needs the complete State to destroy it, and the header only
// declares that type.
FileDownloader::~FileDownloader() = default;

std::vector<std::string> FileDownloader::_extract_urls(const Json& result,
                                                       const Json& target) const {
  std::vector<std::string> urls;
  for (auto& entry : extract_entries(result, target)) urls.push_back(std::move(entry.url));
  return urls;
}

// Keeps the values whole: unlike _extract_urls(), it neither flattens lists nor drops repeats.
Json FileDownloader::_extract_single_target(const Json& result, const Json& target_path) const {
  Json values = Json::array();
  for_each_present(result, target_path,
                   [&](const Json& value, std::optional<std::size_t>) { values.push_back(value); });
  return values;
}

// Follows the path one segment at a time with a pointer into `data`, copying only the value it
// returns. For "images.0.src" it enters the map's "images", takes the first list element and reads
// its "src". Only a top level that is not a map raises; any mismatch further down gives null.
Json FileDownloader::_extract_nested_field(const Json& data, const std::string& path) {
  if (!data.is_object()) raise_kind_error("data", "dict", data);
  const Json* current = &data;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = path.find('.', start);
    const std::string segment =
        path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (current->is_null()) return nullptr;
    // Digits count as a position only on a list; on a map, "0" is looked up as an ordinary key.
    if (all_digits(segment) && current->is_array()) {
      const auto position = position_of(segment);
      if (!position || *position >= current->size()) return nullptr;
      current = &(*current)[*position];
    } else if (current->is_object()) {
      const auto it = current->find(segment);
      if (it == current->end()) return nullptr;
      current = &*it;
    } else {
      return nullptr;
    }
    // No dot after this segment means it was the last one.
    if (dot == std::string::npos) return *current;
    start = dot + 1;
  }
}

std::vector<std::string> FileDownloader::_flatten_and_deduplicate(const Json& urls) {
  require_list(urls, "urls");
  std::vector<std::pair<std::string, std::optional<std::size_t>>> texts;
  // Record numbers play no part here, so each text gets nullopt.
  flatten(urls, std::nullopt, texts);
  std::vector<std::string> kept;
  std::unordered_set<std::string> seen;
  for (auto& [text, record] : texts) {
    if (!text.empty() && seen.insert(text).second) kept.push_back(std::move(text));
  }
  return kept;
}

HeaderList FileDownloader::_build_headers(const std::string& url,
                                          const std::optional<std::string>& referer_override,
                                          bool alt_ua) const {
  // With browser headers off, the caller's list goes out exactly as it is; the referer override is
  // then ignored too.
  if (!use_browser_headers_) return headers_;
  HeaderList headers = {
      {"User-Agent", std::string(kUaHead) + (alt_ua ? kEdgeUa : kChromeUa)},
      {"Accept", "image/avif,image/webp,image/*,*/*;q=0.8"},
      {"Accept-Language", "en-US,en;q=0.9,zh-CN;q=0.8,zh;q=0.7"},
      {"Connection", "keep-alive"},
  };
  // A non-empty referer from the record goes before the site root. An empty one counts as none and
  // falls through to the site root.
  if (referer_override && !referer_override->empty()) {
    headers.emplace_back("Referer", utils::strip_userinfo(*referer_override));
  } else if (referer_from_url_) {
    try {
      // Only the scheme, the network location and a closing slash are used, so the path and query
      // of the file's address stay out of the Referer.
      const utils::UrlParts parts = utils::urlsplit(url);
      if (!parts.scheme.empty() && !parts.netloc.empty()) {
        headers.emplace_back("Referer", utils::strip_userinfo(ascii_lower(parts.scheme) + "://" +
                                                              parts.netloc + "/"));
      }
    } catch (const std::exception&) {
      // No Referer from an address that cannot be split.
    }
  }
  // Applied last, so that the caller's values replace the defaults above, the Referer included.
  for (const auto& [name, value] : headers_) set_header(headers, name, value);
  return headers;
}

std::optional<std::string> FileDownloader::_download_entry(
    const std::string& url, std::int64_t index, const std::string& filename_pattern,
    const std::string&, const std::optional<std::string>& referer_override) {
  // The null names mark a call outside a run, where no other task's file names need to be
  // considered.
  return download_entry(url, index, filename_pattern, referer_override, nullptr);
}

std::optional<std::string> FileDownloader::download_entry(
    const std::string& url, std::int64_t index, const std::string& filename_pattern,
    const std::optional<std::string>& referer_override, const detail::TaskNames* names) {
  // An address of another kind is no error: the caller gets nullopt and a run goes on with its
  // other entries.
  if (!utils::is_web_url(url)) {
    get_logger().warning(
        escape_controls("Skipped, not an http or https address: " + utils::redact_url(url)));
    return std::nullopt;
  }
  if (use_browser_ && browser_) {
    // A missing or empty path leads on to HTTP, but an exception from the browser step goes
    // straight to the caller. The referer override is used only by the HTTP step.
    auto saved = download_browser(url, index, filename_pattern, names);
    if (saved && !saved->empty()) return saved;
    get_logger().debug(escape_controls("Browser download failed, falling back to HTTP: " +
                                       utils::redact_url(url)));
  }
  return download_http(url, index, filename_pattern, referer_override, names);
}

std::vector<std::string> FileDownloader::download(const Json& result, const Json& target,
                                                  const std::string& /*file_type*/,
                                                  const std::string& filename_pattern) {
  const std::vector<Entry> entries = extract_entries(result, target);
  const auto& logger = get_logger();
  if (entries.empty()) {
    logger.warning("No URLs found to download");
    return {};
  }
  logger.info("Starting download of " + std::to_string(entries.size()) + " files to " +
              save_path_text_);
  const auto referers = record_referers(result);
  // At least one entry exists here. With 0 workers no thread would start and the collecting loop
  // below would wait forever; a negative count would turn into a huge one in the cast to size_t.
  if (max_workers_ < 1) throw ValueError("max_workers must be greater than 0");

  struct Done {
    std::size_t index = 0;
    std::optional<std::string> path;
    std::optional<std::string> error;
    bool interrupted = false;
  };
  // Shared with the workers; declared before them so that they are joined first.
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> next{0};
  detail::RunNames names;
  std::mutex done_mutex;
  std::condition_variable done_ready;
  std::deque<Done> done;

  const auto work = [&] {
    // The cancel flag is thread-local, so each worker installs its own scope on the shared `stop`.
    detail::CancelScope scope(&stop);
    for (;;) {
      // fetch_add gives each index to exactly one worker; a worker ends when it draws one past the
      // list.
      const std::size_t i = next.fetch_add(1);
      if (i >= entries.size()) return;
      Done outcome{.index = i};
      // After a stop the remaining entries are still drawn and reported, just not downloaded,
      // because the collector waits for one result per entry.
      if (stop.load()) {
        outcome.interrupted = true;
      } else {
        const Entry& entry = entries[i];
        std::optional<std::string> referer;
        if (entry.record && *entry.record < referers.size()) referer = referers[*entry.record];
        const detail::TaskNames task_names{.run = &names, .task = i};
        try {
          outcome.path = download_entry(entry.url, static_cast<std::int64_t>(i), filename_pattern,
                                        referer, &task_names);
        } catch (const Interrupted&) {
          // An interrupt may be noticed by one worker alone; setting `stop` passes it on to the
          // transfers and waits of the others.
          stop = true;
          outcome.interrupted = true;
        } catch (const std::exception& e) {
          outcome.error = e.what();
        } catch (...) {
          // An exception leaving a thread's function would end the program, so even unknown types
          // become a result.
          outcome.error = "unknown error";
        }
      }
      {
        // Only the calling thread waits on the queue, so waking one is enough. The lock is dropped
        // first, so that the woken thread need not wait for it.
        std::lock_guard lock(done_mutex);
        done.push_back(std::move(outcome));
      }
      done_ready.notify_one();
    }
  };

  std::vector<std::string> saved_files;
  bool interrupted = false;
  {
    // Never more threads than files: 5 workers and 3 entries start 3 threads.
    const std::size_t count =
        std::min<std::size_t>(static_cast<std::size_t>(max_workers_), entries.size());
    // A jthread joins in its destructor, so leaving this block, even by an exception, waits for
    // the workers that use the locals above by reference.
    std::vector<std::jthread> workers;
    workers.reserve(count);
    for (std::size_t w = 0; w < count; ++w) workers.emplace_back(work);
    // Results come in the order they finish, which is why Done carries its index. The loop takes
    // exactly one per entry and does not stop early on an interrupt.
    for (std::size_t collected = 0; collected < entries.size(); ++collected) {
      Done outcome;
      {
        std::unique_lock lock(done_mutex);
        done_ready.wait(lock, [&] { return !done.empty(); });
        outcome = std::move(done.front());
        done.pop_front();
      }
      if (outcome.interrupted) {
        interrupted = true;
      } else if (outcome.error) {
        logger.error(escape_controls("Failed to download " +
                                     utils::redact_url(entries[outcome.index].url) + ": " +
                                     *outcome.error));
      } else if (outcome.path && !outcome.path->empty()) {
        // An outcome with neither an error nor a path adds nothing here and shows only as a lower
        // count in the closing log line.
        saved_files.push_back(std::move(*outcome.path));
      }
    }
  }
  // Thrown after the block, when the workers have been joined. The list of files saved so far is
  // lost to the caller, though the files remain.
  if (interrupted) throw Interrupted();
  logger.info("Successfully downloaded " + std::to_string(saved_files.size()) + "/" +
              std::to_string(entries.size()) + " files");
  return saved_files;
}

}  // namespace gleanstack::writer
