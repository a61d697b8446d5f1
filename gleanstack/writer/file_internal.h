// Pieces shared by the downloader's sources: the session state, safe file names that fit the
// file system, the names given out in a run, the ".part" file, and the locks that keep two
// writers off one file.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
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

// Added to a final name while its file is being written.
inline constexpr std::string_view kPartSuffix = ".part";

// `name` with " (n)" put before its extension (the part from its last ".", unless that dot
// is its first or last character): "x.jpg" -> "x (1).jpg".
std::string numbered_name(const std::string& name, std::size_t n);

// The name a file is saved under: `name` itself (n = 0) or its numbered_name, shortened by
// fit_file_name where needed so that it fits the file system with ".part" added.
std::string numbered_fitting_name(const std::string& name, std::size_t n);

// The file names handed out during one download run. Each address of the run gets a name of
// its own: a name another address already has gets the first free " (n)" before its
// extension, as browsers name a second download of one file. Names are shortened to fit the
// file system with ".part" added (numbered_fitting_name).
class RunNames {
 public:
  // The name that `task` writes for the pattern's `name`. The same task asking again for
  // the same name (a retried answer, the HTTP download after the browser) gets the same
  // answer.
  std::string claim(std::size_t task, const std::string& name);

 private:
  std::mutex mutex_;
  std::set<std::string> taken_;
  std::map<std::pair<std::size_t, std::string>, std::string> given_;  // (task, asked) -> name
  std::map<std::string, std::size_t> next_;  // asked name -> the number to try next
};

// One task's share of a run's names.
struct TaskNames {
  RunNames* run = nullptr;
  std::size_t task = 0;
};

// The final path for a generated name: checked by file_path_in, shortened to fit the file
// system with ".part" added, and made unique within the run when the download belongs to one
// (`names` set).
std::string final_path_for(const std::string& folder, const std::string& name,
                           const TaskNames* names);

// Paths being written right now: a writer waits while another writes the same path (for
// instance two runs at once), so two downloads never share one ".part" file.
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

// A "<final>.part" file, written and then renamed over the final name. Removed when the
// download fails.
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
  // Closes the file and renames it over the final name; the ".part" file goes when that
  // fails. OSError.
  void commit();
  // Closes and removes the file (nothing when it was committed).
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
  detail::NameLocks locks;
};

}  // namespace gleanstack::writer
