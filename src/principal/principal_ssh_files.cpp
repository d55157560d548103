// The folder's one way of writing a file, and the gateway keys trusted on first use.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "kit/files/read_file.h"
#include "src/principal/principal_ssh.h"

namespace kestrin::principal_ssh {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(int error) { throw KestrinError{KestrinError::Io{std::strerror(error)}}; }

// One mutex per temporary path, alive while a writer holds it: `id_ed25519.tmp` serves two targets, and
// append_known_host holds its path across the read and the write.
class TemporaryLocks {
 public:
  std::shared_ptr<std::mutex> acquire(const std::string& key) {
    std::lock_guard guard(mutex_);
    auto& slot = locks_[key];
    auto lock = slot.lock();
    if (!lock) {
      lock = std::make_shared<std::mutex>();
      slot = lock;
    }
    // Forget the paths nobody holds any more.
    std::erase_if(locks_, [](const auto& entry) { return entry.second.expired(); });
    return lock;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::weak_ptr<std::mutex>> locks_;
};

fs::path temporary_of(const fs::path& path) {
  fs::path temporary = path;
  temporary.replace_extension("tmp");
  return temporary;
}

class TemporaryGuard {
 public:
  explicit TemporaryGuard(const fs::path& temporary) {
    static TemporaryLocks locks;
    std::error_code ec;
    const fs::path absolute = fs::absolute(temporary, ec);
    mutex_ = locks.acquire((ec ? temporary : absolute).lexically_normal().string());
    mutex_->lock();
  }
  ~TemporaryGuard() { mutex_->unlock(); }
  TemporaryGuard(const TemporaryGuard&) = delete;
  TemporaryGuard& operator=(const TemporaryGuard&) = delete;

 private:
  std::shared_ptr<std::mutex> mutex_;
};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void prepare_folder(const fs::path& folder) {
  if (folder.empty()) return;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) fail(ec.value());
  ::chmod(folder.c_str(), 0700);  // a folder whose mode cannot be set is still written into
}

void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// The write itself; the caller holds the temporary path's lock.
void write_locked(const fs::path& path, const fs::path& temporary, std::string_view bytes) {
  prepare_folder(path.parent_path());
  // Whatever lies at the temporary path (a file of a failed write, a planted link) goes, and the file is made
  // anew, private from its first byte.
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) fail(errno);
  Fd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (file.get() < 0) fail(errno);
  if (::fchmod(file.get(), 0600) != 0) fail(errno);
  write_all(file.get(), bytes);
  if (::fsync(file.get()) != 0) fail(errno);
  if (file.close() != 0) fail(errno);
  if (::rename(temporary.c_str(), path.c_str()) != 0) fail(errno);
  sync_folder(path.parent_path());
}

}  // namespace

void write_file(const fs::path& path, std::string_view bytes) {
  const fs::path temporary = temporary_of(path);
  const TemporaryGuard guard(temporary);
  write_locked(path, temporary, bytes);
}

void append_known_host(const fs::path& path, std::string_view line) {
  const fs::path temporary = temporary_of(path);
  const TemporaryGuard guard(temporary);
  auto read = vesk::kit::read_file(path);
  std::string text = read.ok() ? std::move(read.bytes) : std::string();
  if (!text.empty() && !text.ends_with('\n')) text += '\n';
  text += line;
  write_locked(path, temporary, text);
}

}  // namespace kestrin::principal_ssh
