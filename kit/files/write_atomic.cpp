#include "kit/files/write_atomic.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "kit/kit_error.h"

namespace vesk::kit {
namespace {

namespace fs = std::filesystem;

// One mutex per target path while any writer of that path is active.
class PathLocks {
 public:
  std::shared_ptr<std::mutex> acquire(const std::string& key) {
    std::lock_guard guard(mutex_);
    auto& slot = locks_[key];
    auto lock = slot.lock();
    if (!lock) {
      lock = std::make_shared<std::mutex>();
      slot = lock;
    }
    return lock;
  }

  void release(const std::string& key) {
    std::lock_guard guard(mutex_);
    auto it = locks_.find(key);
    if (it != locks_.end() && it->second.expired()) locks_.erase(it);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::weak_ptr<std::mutex>> locks_;
};

PathLocks& path_locks() {
  static PathLocks locks;
  return locks;
}

class PathGuard {
 public:
  explicit PathGuard(std::string key) : key_(std::move(key)), mutex_(path_locks().acquire(key_)) {
    mutex_->lock();
  }
  ~PathGuard() {
    mutex_->unlock();
    mutex_.reset();
    path_locks().release(key_);
  }
  PathGuard(const PathGuard&) = delete;
  PathGuard& operator=(const PathGuard&) = delete;

 private:
  std::string key_;
  std::shared_ptr<std::mutex> mutex_;
};

std::string lock_key(const fs::path& target) {
  std::error_code ec;
  auto absolute = fs::absolute(target, ec);
  return (ec ? target : absolute).lexically_normal().string();
}

[[noreturn]] void fail(const fs::path& target, int error) {
  throw KitError{KitError::Io{target.string() + ": " + std::strerror(error)}};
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
  int release_close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

void write_all(int fd, std::string_view bytes, const fs::path& target) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(target, errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void sync_folder(const fs::path& folder) {
  // Best effort: the rename has happened; some file systems refuse to sync a folder.
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

void write_atomic_with(const fs::path& target, std::string_view bytes, std::optional<unsigned> mode) {
  PathGuard guard(lock_key(target));

  const fs::path parent = target.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) fail(target, ec.value());
  }

  fs::path temporary = target;
  temporary += ".tmp";
  Fd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode.value_or(0666))));
  if (file.get() < 0) fail(target, errno);
  // An exact mode holds whatever the process's mask, and for a temporary file left over from an earlier write.
  if (mode && ::fchmod(file.get(), static_cast<mode_t>(*mode)) != 0) fail(target, errno);
  write_all(file.get(), bytes, target);
  if (::fsync(file.get()) != 0) fail(target, errno);
  if (file.release_close() != 0) fail(target, errno);

  if (::rename(temporary.c_str(), target.c_str()) != 0) fail(target, errno);
  sync_folder(parent);
}

}  // namespace

void write_atomic(const fs::path& target, std::string_view bytes) { write_atomic_with(target, bytes, std::nullopt); }

void write_atomic(const fs::path& target, std::string_view bytes, unsigned mode) {
  write_atomic_with(target, bytes, mode);
}

}  // namespace vesk::kit
