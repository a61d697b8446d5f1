// Pieces shared by the downloader's sources: the session state, safe file names, the
// ".part" file, and the locks that keep two tasks off one file name.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "gleanstack/writer/download_session.h"
#include "gleanstack/writer/file.h"

namespace gleanstack::writer {
namespace detail {

// The path text of a folder in normal form: repeated "/" merged, "." segments and a final
// "/" dropped, "." when nothing is left.
std::string normal_path_text(const std::filesystem::path& path);

// `folder` joined with `name` (the bare name when the folder is "."). A name that is empty,
// "." or "..", or holds "/" or a NUL would leave the folder: ValueError.
std::string file_path_in(const std::string& folder, const std::string& name);

// The pattern with {index}, {filename} and {ext} filled in; "{{" and "}}" are braces. A
// placeholder may carry format options after a colon ([[fill]align][sign][0][width]
// [.precision][type]). Anything else: ValueError.
std::string expand_pattern(std::string_view pattern, std::int64_t index,
                           const std::string& filename, const std::string& ext);

// Bytes of Base64 text; characters outside the alphabet are skipped. ValueError for bad
// padding.
std::string base64_decode(std::string_view text);

// Names being written right now: a task waits while another writes the same name, so two
// downloads never share one ".part" file.
class NameLocks {
 public:
  class Hold {
   public:
    Hold() = default;
    Hold(NameLocks* owner, std::string name) : owner_(owner), name_(std::move(name)) {}
    Hold(Hold&& other) noexcept : owner_(other.owner_), name_(std::move(other.name_)) {
      other.owner_ = nullptr;
    }
    Hold& operator=(Hold&& other) noexcept;
    ~Hold() { release(); }
    const std::string& name() const { return name_; }
    void release();

   private:
    NameLocks* owner_ = nullptr;
    std::string name_;
  };

  // Waits until no other task writes `path`, then holds it. Interrupted when cancelled.
  Hold acquire(const std::string& path);

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  std::set<std::string> busy_;
};

// A "<final>.part" file, written and then renamed over the final name. Left in place when
// the download fails.
class PartFile {
 public:
  PartFile() = default;
  ~PartFile();
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  // Creates or empties `final_path` + ".part" (never through a symbolic link). OSError.
  void open(const std::string& final_path);
  bool is_open() const { return fd_ >= 0; }
  void write(std::string_view bytes);
  // Closes the file and renames it over the final name. OSError.
  void commit();
  // Closes the file, leaving it as far as it got.
  void abandon() noexcept;

 private:
  int fd_ = -1;
  std::string final_path_;
  std::string part_path_;
};

}  // namespace detail

struct FileDownloader::State {
  State(detail::RetryPolicy policy, bool trust_env, long pool_size)
      : session(policy, trust_env, pool_size) {}
  detail::DownloadSession session;
  detail::NameLocks names;
};

}  // namespace gleanstack::writer
