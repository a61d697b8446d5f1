// Where saved files go: folder texts, safe names that fit the file system, names unique in a
// run, ".part" files and per-path locks.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "gleanstack/core/errors.h"
#include "gleanstack/core/files.h"
#include "gleanstack/core/values.h"
#include "gleanstack/writer/file_internal.h"

namespace gleanstack::writer::detail {
namespace {

// Takes the error number as an argument instead of reading errno, so callers can save it before
// cleanup calls such as close or unlink overwrite it.
[[noreturn]] void raise_os_error(int error, const std::string& path) {
  throw OSError("[Errno " + std::to_string(error) + "] " + std::strerror(error) + ": " +
                repr_form(Json(path)));
}

}  // namespace

// Keeps the segments that are neither empty nor ".", so "./a//b/" becomes "a/b", "//a" becomes
// "/a" and "" becomes ".". A ".." stays as it is.
std::string normal_path_text(const std::filesystem::path& path) {
  const std::string text = path.string();
  std::string out = text.starts_with('/') ? "/" : "";
  std::size_t start = 0;
  bool first = true;
  while (start <= text.size()) {
    std::size_t slash = text.find('/', start);
    if (slash == std::string::npos) slash = text.size();
    const std::string_view segment(text.data() + start, slash - start);
    if (!segment.empty() && segment != ".") {
      if (!first) out += '/';
      out += segment;
      first = false;
    }
    start = slash + 1;
  }
  return out.empty() ? "." : out;
}

std::string file_path_in(const std::string& folder, const std::string& name) {
  if (name.empty()) throw ValueError("empty file name");
  // A NUL would end the path early once it goes through c_str(), so the file opened would not be
  // the one named.
  if (name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    throw ValueError("refused file name " + repr_form(Json(name)) +
                     ": it is not a plain name inside the target folder");
  }
  if (folder == ".") return name;
  return folder.ends_with('/') ? folder + name : folder + "/" + name;
}

// "a.txt" with 2 gives "a (2).txt". A name with no dot, or whose last dot is its first or last
// character, takes the number at its end, as in ".rc (1)".
std::string numbered_name(const std::string& name, std::size_t n) {
  const std::string number = " (" + std::to_string(n) + ")";
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return name + number;
  return name.substr(0, dot) + number + name.substr(dot);
}

std::string numbered_fitting_name(const std::string& name, std::size_t n) {
  if (n == 0) return fit_file_name(name, kPartSuffix.size());
  // Measures the number by itself, so that room is kept for it before the name is fitted: " (12)"
  // needs five bytes besides the suffix.
  const std::size_t number = numbered_name("", n).size();
  return numbered_name(fit_file_name(name, kPartSuffix.size() + number), n);
}

std::string RunNames::claim(std::size_t task, const std::string& name) {
  std::lock_guard lock(mutex_);
  const auto key = std::make_pair(task, name);
  if (const auto it = given_.find(key); it != given_.end()) return it->second;
  // A name is free when neither it nor its ".part" file is another task's file.
  const auto in_use = [&](const std::string& candidate) {
    return taken_.contains(candidate) || taken_.contains(candidate + std::string(kPartSuffix)) ||
           (candidate.ends_with(kPartSuffix) &&
            taken_.contains(candidate.substr(0, candidate.size() - kPartSuffix.size())));
  };
  // Counts per requested name, so the search goes on after the last number given instead of
  // starting at 0 for each new task.
  std::size_t& n = next_[name];
  std::string candidate = numbered_fitting_name(name, n);
  while (in_use(candidate)) candidate = numbered_fitting_name(name, ++n);
  ++n;
  taken_.insert(candidate);
  given_.emplace(key, candidate);
  return candidate;
}

std::string final_path_for(const std::string& folder, const std::string& name,
                           const TaskNames* names) {
  // Checks the raw name, before fitting can change it and before a refused name can take a place
  // in the run.
  file_path_in(folder, name);  // refuses a name that would leave the folder
  if (names == nullptr || names->run == nullptr) {
    return file_path_in(folder, numbered_fitting_name(name, 0));
  }
  return file_path_in(folder, names->run->claim(names->task, name));
}

NameLocks::Hold& NameLocks::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = other.owner_;
    name_ = std::move(other.name_);
    other.owner_ = nullptr;
  }
  return *this;
}

void NameLocks::Hold::release() {
  if (owner_ == nullptr) return;
  {
    std::lock_guard lock(owner_->mutex_);
    owner_->busy_.erase(name_);
  }
  // Wakes all waiters because threads waiting for different paths share one condition variable; a
  // single wake-up could go to the wrong one.
  owner_->freed_.notify_all();
  owner_ = nullptr;
}

NameLocks::Hold NameLocks::acquire(const std::string& path) {
  std::unique_lock lock(mutex_);
  while (busy_.contains(path)) {
    // The 50 ms limit lets a waiter notice a cancel even when no path is released.
    freed_.wait_for(lock, std::chrono::milliseconds(50));
    if (CancelScope::cancelled()) {
      lock.unlock();
      CancelScope::check();
      lock.lock();
    }
  }
  busy_.insert(path);
  return Hold(this, path);
}

PartFile::~PartFile() { abandon(); }

void PartFile::open(const std::string& final_path) {
  abandon();
  final_path_ = final_path;
  part_path_ = final_path + std::string(kPartSuffix);
  // O_NOFOLLOW makes the open fail if the part path is a symbolic link, and O_TRUNC drops what an
  // earlier file there held.
  fd_ = ::open(part_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd_ < 0) {
    const int error = errno;
    const std::string refused = std::move(part_path_);
    part_path_.clear();  // not ours to remove
    raise_os_error(error, refused);
  }
}

void PartFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    // May accept fewer bytes than asked, so the loop sends the rest.
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      raise_os_error(errno, part_path_);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void PartFile::commit() {
  const int fd = fd_;
  // Forgotten before close, so that abandon cannot close the same number again after another
  // thread has been given it.
  fd_ = -1;
  if (::close(fd) != 0) {
    const int error = errno;
    const std::string part = part_path_;
    abandon();
    raise_os_error(error, part);
  }
  // Runs after close, which can still report a failed write. The rename replaces an existing final
  // file in one step, so a reader finds the old file or the finished one.
  if (std::rename(part_path_.c_str(), final_path_.c_str()) != 0) {
    const int error = errno;
    abandon();
    raise_os_error(error, final_path_);
  }
  part_path_.clear();
}

void PartFile::abandon() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!part_path_.empty()) ::unlink(part_path_.c_str());
  part_path_.clear();
}

}  // namespace gleanstack::writer::detail
