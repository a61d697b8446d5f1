// Where saved files go: folder texts, safe names, ".part" files and per-name locks.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "gleanstack/core/errors.h"
#include "gleanstack/core/values.h"
#include "gleanstack/writer/file_internal.h"

namespace gleanstack::writer::detail {
namespace {

[[noreturn]] void raise_os_error(int error, const std::string& path) {
  throw OSError("[Errno " + std::to_string(error) + "] " + std::strerror(error) + ": " +
                repr_form(Json(path)));
}

}  // namespace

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
  if (name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    throw ValueError("refused file name " + repr_form(Json(name)) +
                     ": it is not a plain name inside the target folder");
  }
  if (folder == ".") return name;
  return folder.ends_with('/') ? folder + name : folder + "/" + name;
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
  owner_->freed_.notify_all();
  owner_ = nullptr;
}

NameLocks::Hold NameLocks::acquire(const std::string& path) {
  std::unique_lock lock(mutex_);
  while (busy_.contains(path)) {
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
  part_path_ = final_path + ".part";
  fd_ = ::open(part_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd_ < 0) raise_os_error(errno, part_path_);
}

void PartFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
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
  fd_ = -1;
  if (::close(fd) != 0) raise_os_error(errno, part_path_);
  if (std::rename(part_path_.c_str(), final_path_.c_str()) != 0) {
    raise_os_error(errno, final_path_);
  }
}

void PartFile::abandon() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace gleanstack::writer::detail
