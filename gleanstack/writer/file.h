// File downloader: finds the addresses of files and images in records by dot paths and saves
// them into a folder, over HTTP with retries and browser-like headers, or first through the
// crawl's live browser, under names made from a pattern.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "gleanstack/browser/base.h"
#include "gleanstack/core/json.h"

namespace gleanstack::writer {
namespace detail {
struct TaskNames;
}  // namespace detail

// Custom exception for download operations. Offered to hosts; the downloader never raises it.
class DownloadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Request or response headers in order: name and value.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Settings of a FileDownloader besides the folder, the worker count and the time-out.
struct FileDownloaderOptions {
  std::optional<HeaderList> headers;  // the caller's own request headers; they win over defaults
  bool use_browser_headers = true;    // send desktop-browser headers
  bool referer_from_url = true;       // without an override, the Referer is the file's site root
  std::int64_t retries = 2;           // retries of a failed request; negative counts as 0
  double backoff_factor = 0.5;        // seconds; the wait before retry n is factor * 2^(n-1)
  bool trust_env = false;             // take proxies and the like from the environment
  std::shared_ptr<browser::BrowserAdapter> browser;  // the crawl's live driver, or none
  bool use_browser = false;  // try the browser first; only honoured with a browser
  // The browser path's wait for a temporary tab's document, and its poll interval.
  std::chrono::milliseconds tab_ready_timeout{10000};
  std::chrono::milliseconds tab_ready_interval{200};
};

class FileDownloader {
 public:
  // Creates `save_path` with its missing parents; a path naming a file fails with OSError.
  explicit FileDownloader(std::filesystem::path save_path = "./", std::int64_t max_workers = 5,
                          std::int64_t timeout = 30, FileDownloaderOptions options = {});
  ~FileDownloader();
  FileDownloader(const FileDownloader&) = delete;
  FileDownloader& operator=(const FileDownloader&) = delete;

  // Downloads every distinct address found in `result` (a record or a list of records) under
  // `target` (a dot path or a list of them) on up to max_workers threads. Answers the paths
  // of the saved files in the order they finished; failed addresses are logged and left out.
  // Each address gets a file of its own: a name that another address of the run already has
  // gets " (1)", " (2)", ... before its extension.
  // TypeError for records or paths of the wrong kind, ValueError for max_workers below 1,
  // Interrupted when the run was interrupted (after every transfer has ended).
  std::vector<std::string> download(const Json& result, const Json& target,
                                    const std::string& file_type = "auto",
                                    const std::string& filename_pattern = "{index}_{filename}");

  const std::filesystem::path& save_path() const { return save_path_; }
  // The folder as log lines and saved paths show it ("." for the current folder).
  const std::string& save_path_text() const { return save_path_text_; }
  std::int64_t max_workers() const { return max_workers_; }
  std::int64_t timeout() const { return timeout_; }
  bool use_browser_headers() const { return use_browser_headers_; }
  bool referer_from_url() const { return referer_from_url_; }
  const HeaderList& headers() const { return headers_; }
  std::int64_t retries() const { return retries_; }
  double backoff_factor() const { return backoff_factor_; }
  bool trust_env() const { return trust_env_; }
  const std::shared_ptr<browser::BrowserAdapter>& browser() const { return browser_; }
  bool use_browser() const { return use_browser_; }

  // The steps of a run, for hosts that need one of them alone.

  // The distinct non-empty address texts under the paths, by path, then record, then depth.
  std::vector<std::string> _extract_urls(const Json& result, const Json& target) const;
  // The present values at `target_path` (text) in each record.
  Json _extract_single_target(const Json& result, const Json& target_path) const;
  // The value at a dot path inside a map, or none; digit segments index lists.
  static Json _extract_nested_field(const Json& data, const std::string& path);
  // The texts of a list at any depth, empty and repeated ones dropped.
  static std::vector<std::string> _flatten_and_deduplicate(const Json& urls);

  // The request headers for one file.
  HeaderList _build_headers(const std::string& url,
                            const std::optional<std::string>& referer_override = std::nullopt,
                            bool alt_ua = false) const;
  // The file name for an address from `pattern` ({index}, {filename}, {ext}); the response's
  // Content-Type gives the extension when the address has none. Throws ValueError for a bad
  // pattern.
  static std::string _generate_filename(const std::string& url, std::int64_t index,
                                        const std::string& pattern,
                                        const HeaderList& response_headers);

  // One address over HTTP; the saved path, or none after logging why.
  std::optional<std::string> _download_single(
      const std::string& url, std::int64_t index, const std::string& filename_pattern,
      const std::string& file_type, const std::optional<std::string>& referer_override = {});
  // One address through the browser; the saved path, or none.
  std::optional<std::string> _download_single_browser(
      const std::string& url, std::int64_t index, const std::string& filename_pattern,
      const std::string& file_type, const std::optional<std::string>& referer_override = {});
  // One task of a run: the browser first when asked, then HTTP.
  std::optional<std::string> _download_entry(const std::string& url, std::int64_t index,
                                             const std::string& filename_pattern,
                                             const std::string& file_type,
                                             const std::optional<std::string>& referer_override);

 private:
  struct State;

  // The steps above; with `names`, the file names are unique within a run.
  std::optional<std::string> download_http(const std::string& url, std::int64_t index,
                                           const std::string& filename_pattern,
                                           const std::optional<std::string>& referer_override,
                                           const detail::TaskNames* names);
  std::optional<std::string> download_browser(const std::string& url, std::int64_t index,
                                              const std::string& filename_pattern,
                                              const detail::TaskNames* names);
  std::optional<std::string> download_entry(const std::string& url, std::int64_t index,
                                            const std::string& filename_pattern,
                                            const std::optional<std::string>& referer_override,
                                            const detail::TaskNames* names);

  std::filesystem::path save_path_;
  std::string save_path_text_;
  std::int64_t max_workers_;
  std::int64_t timeout_;
  bool use_browser_headers_;
  bool referer_from_url_;
  HeaderList headers_;
  std::int64_t retries_;
  double backoff_factor_;
  bool trust_env_;
  std::chrono::milliseconds tab_ready_timeout_;
  std::chrono::milliseconds tab_ready_interval_;
  std::unique_ptr<State> state_;  // the HTTP session and the names being written
  std::shared_ptr<browser::BrowserAdapter> browser_;
  bool use_browser_;
};

}  // namespace gleanstack::writer
