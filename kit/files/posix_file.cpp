#include "kit/files/posix_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <system_error>

#include "kit/lasting.h"

namespace vesk::kit {
namespace {

namespace fs = std::filesystem;

// One mutex per path while any guard of that path is alive.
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

// Kept past static destruction: a detached worker may still be writing a file as the process ends.
PathLocks& path_locks() {
  static PathLocks* const locks = make_lasting<PathLocks>();
  return *locks;
}

std::string lock_key(const fs::path& path) {
  std::error_code ec;
  auto absolute = fs::absolute(path, ec);
  return (ec ? path : absolute).lexically_normal().string();
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

int Fd::close() {
  const int rc = ::close(fd_);
  fd_ = -1;
  return rc;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void sync_folder(const fs::path& folder) {
  Fd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.ok()) ::fsync(fd.get());
}

PathGuard::PathGuard(const fs::path& path) : key_(lock_key(path)), mutex_(path_locks().acquire(key_)) {
  mutex_->lock();
}

PathGuard::~PathGuard() {
  mutex_->unlock();
  mutex_.reset();
  path_locks().release(key_);
}

}  // namespace vesk::kit
