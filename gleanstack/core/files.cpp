#include "gleanstack/core/files.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>

#include "gleanstack/core/errors.h"
#include "gleanstack/core/interrupt.h"
#include "gleanstack/core/text.h"

namespace gleanstack {
namespace {

std::string errno_text(const std::string& what, const std::filesystem::path& path) {
  return what + " " + path.string() + ": " + std::strerror(errno);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

std::string random_suffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  for (int i = 0; i < 10; ++i) s.push_back(kChars[rng() % (sizeof kChars - 1)]);
  return s;
}

// The part of a file name that starts at its last ".", unless that dot is its first or last
// character.
std::string_view extension_of(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  return name.substr(dot);
}

// "~" and the first 8 hex digits of the name's SHA-256.
std::string name_hash(std::string_view name) {
  std::unique_ptr<gchar, decltype(&g_free)> hex(
      g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(name.data()),
                                  name.size()),
      &g_free);
  if (!hex) throw RuntimeError("no SHA-256 checksum available");
  return "~" + std::string(hex.get(), 8);
}

}  // namespace

std::string fit_file_name(std::string_view name, std::size_t reserve) {
  if (name.size() + reserve <= kMaxFileNameBytes) return std::string(name);
  const std::string marker = name_hash(name);
  if (reserve + marker.size() >= kMaxFileNameBytes) {
    throw ValueError("no room for a file name with " + std::to_string(reserve) + " bytes reserved");
  }
  const std::size_t budget = kMaxFileNameBytes - reserve;
  std::string_view ext = extension_of(name);
  // The extension stays when at least one byte of the rest fits beside it.
  if (ext.size() + marker.size() >= budget) ext = {};
  const std::string_view stem = name.substr(0, name.size() - ext.size());
  const std::size_t room = budget - marker.size() - ext.size();
  std::size_t cut = 0;
  for (std::size_t pos = 0; pos < stem.size();) {
    next_code_point(stem, pos);
    if (pos > room) break;
    cut = pos;
  }
  std::string out(stem.substr(0, cut));
  out += marker;
  out += ext;
  return out;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
      throw FileNotFoundError("No such file or directory: " + path.string());
    }
    throw OSError("cannot read " + path.string());
  }
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) throw OSError("cannot read " + path.string());
  return out.str();
}

void write_file_atomic(const std::filesystem::path& path, const std::string& content, mode_t mode) {
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
  std::filesystem::path tmp;
  int raw = -1;
  // "." + name + ".<10 characters>.part" must fit the file-name limit too.
  const std::string base = fit_file_name(path.filename().string(), 17);
  for (int attempt = 0; attempt < 16 && raw < 0; ++attempt) {
    tmp = dir / ("." + base + "." + random_suffix() + ".part");
    raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (raw < 0 && errno != EEXIST) throw OSError(errno_text("cannot create", tmp));
  }
  if (raw < 0) throw OSError(errno_text("cannot create", tmp));
  Fd fd(raw);
  auto fail = [&](const std::string& what) {
    const std::string msg = errno_text(what, tmp);
    ::unlink(tmp.c_str());
    throw OSError(msg);
  };
  ::fchmod(fd.get(), mode);  // the umask may have narrowed it
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write");
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) fail("cannot sync");
  if (::close(fd.release()) != 0) fail("cannot close");
  if (::rename(tmp.c_str(), path.c_str()) != 0) fail("cannot rename to " + path.string() + " from");
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() >= 0) ::fsync(dfd.get());
}

FileLock::FileLock(const std::filesystem::path& lock_path) {
  Fd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) throw OSError(errno_text("cannot create lock file", lock_path));
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) throw OSError(errno_text("cannot lock", lock_path));
    check_interrupt();
  }
  fd_ = fd.release();
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the only descriptor releases the lock
}

}  // namespace gleanstack
