#include "tests/support/power_cut.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace testing_support::power_cut_seam {
namespace {

namespace fs = std::filesystem;

// Set before the seam arms and left alone while it is armed; a forked child inherits all three.
std::atomic<bool> armed{false};
std::string root;    // canonical, as /proc/self/fd names a descriptor's path
std::string shadow;  // beside root: "lock", "root" (the root folder's key), "files/<key>", "folders/<key>"

constexpr int kDeepest = 256;

// One folder entry as the disk holds it once its folder was flushed.
struct Entry {
  char type = 'f';  // 'f' file, 'd' folder, 'l' symbolic link
  mode_t mode = 0600;
  std::string key;
  std::string name;
};

int real_rename(const char* from, const char* to) {
  static const auto next = reinterpret_cast<int (*)(const char*, const char*)>(::dlsym(RTLD_NEXT, "rename"));
  return next(from, to);
}

// Processes that share the record (a parent and its forked children) take turns at it.
class ShadowLock {
 public:
  ShadowLock() : fd_(::open((shadow + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~ShadowLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  ShadowLock(const ShadowLock&) = delete;
  ShadowLock& operator=(const ShadowLock&) = delete;

 private:
  int fd_;
};

// An inode number alone may come back for a file made after another was removed; its birth time tells them apart.
std::string key_of(const struct statx& status) {
  std::string key = std::to_string(status.stx_ino);
  if ((status.stx_mask & STATX_BTIME) != 0) {
    key += '-' + std::to_string(status.stx_btime.tv_sec) + '.' + std::to_string(status.stx_btime.tv_nsec);
  }
  return key;
}

bool status_at(int folder, const char* name, int flags, struct statx& status) {
  return ::statx(folder, name, flags | AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_MODE | STATX_INO | STATX_BTIME,
                 &status) == 0;
}

std::string part_name(const std::string& path) {
  return path + '.' + std::to_string(::getpid()) + '.' + std::to_string(::gettid()) + ".part";
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}

// A record is written under a passing name and renamed into place, so that a child killed while recording leaves
// the record it had before, as an interrupted flush leaves the disk.
template <class Fill>
void put_record(const std::string& path, Fill fill) {
  const std::string part = part_name(path);
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const bool whole = fill(fd);
  ::close(fd);
  if (!whole || real_rename(part.c_str(), path.c_str()) != 0) ::unlink(part.c_str());
}

void put_bytes(const std::string& path, std::string_view bytes) {
  put_record(path, [&](int fd) { return write_all(fd, bytes); });
}

void put_copy(const std::string& path, int readable) {
  put_record(path, [&](int fd) {
    std::vector<char> buffer(1 << 16);
    for (off_t offset = 0;;) {
      const ssize_t got = ::pread(readable, buffer.data(), buffer.size(), offset);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return false;
      if (got == 0) return true;
      if (!write_all(fd, {buffer.data(), static_cast<std::size_t>(got)})) return false;
      offset += got;
    }
  });
}

std::string read_whole(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buffer[4096];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return out;
}

std::string file_record(const std::string& key) { return shadow + "/files/" + key; }
std::string folder_record(const std::string& key) { return shadow + "/folders/" + key; }

std::string listing_text(const std::vector<Entry>& entries) {
  std::string text;
  for (const auto& entry : entries) {
    text += entry.type;
    text += std::to_string(entry.mode) + ' ' + entry.key;
    text += '\0';
    text += entry.name;
    text += '\0';
  }
  return text;
}

std::vector<Entry> listing_of(std::string_view text) {
  std::vector<Entry> entries;
  while (!text.empty()) {
    const auto head_end = text.find('\0');
    const auto name_end = text.find('\0', head_end + 1);
    if (head_end == std::string_view::npos || name_end == std::string_view::npos) break;
    const std::string head(text.substr(1, head_end - 1));
    const auto space = head.find(' ');
    entries.push_back({text[0], static_cast<mode_t>(std::stoul(head.substr(0, space))), head.substr(space + 1),
                       std::string(text.substr(head_end + 1, name_end - head_end - 1))});
    text.remove_prefix(name_end + 1);
  }
  return entries;
}

char type_of(const struct statx& status) {
  if (S_ISDIR(status.stx_mode)) return 'd';
  if (S_ISLNK(status.stx_mode)) return 'l';
  return S_ISREG(status.stx_mode) ? 'f' : '\0';
}

// Records the names `folder` holds now (a symbolic link's target with them: it lives in its folder's entry).
std::vector<Entry> record_folder(int folder, const std::string& key) {
  std::vector<Entry> entries;
  const int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return entries;
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) {
    ::close(listing);
    return entries;
  }
  while (const dirent* item = ::readdir(dir)) {
    const std::string_view name = item->d_name;
    struct statx status {};
    if (name == "." || name == ".." || !status_at(folder, item->d_name, 0, status)) continue;
    const char type = type_of(status);
    if (type == '\0') continue;
    entries.push_back({type, static_cast<mode_t>(status.stx_mode & 07777), key_of(status), std::string(name)});
    if (type == 'l') {
      std::string target(4096, '\0');
      const ssize_t size = ::readlinkat(folder, item->d_name, target.data(), target.size());
      if (size >= 0) put_bytes(file_record(entries.back().key), target.substr(0, static_cast<std::size_t>(size)));
    }
  }
  ::closedir(dir);
  put_bytes(folder_record(key), listing_text(entries));
  return entries;
}

// Records everything under `folder` as it is now: the disk holds it all at the seam's start.
void record_tree(int folder, const std::string& key, int depth) {
  for (const auto& entry : record_folder(folder, key)) {
    if (entry.type == 'l') continue;
    const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (entry.type == 'd' ? O_DIRECTORY : 0);
    const int child = ::openat(folder, entry.name.c_str(), flags);
    if (child < 0) continue;
    if (entry.type == 'f') put_copy(file_record(entry.key), child);
    if (entry.type == 'd' && depth < kDeepest) record_tree(child, entry.key, depth + 1);
    ::close(child);
  }
}

void record_root() {
  const int folder = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) throw std::runtime_error("power cut: cannot open " + root);
  struct statx status {};
  status_at(folder, "", AT_EMPTY_PATH, status);
  const std::string key = key_of(status);
  put_bytes(shadow + "/root", key);
  record_tree(folder, key, 0);
  ::close(folder);
}

void start_record() {
  std::error_code ignored;
  fs::remove_all(shadow + "/files", ignored);
  fs::remove_all(shadow + "/folders", ignored);
  fs::create_directories(shadow + "/files");
  fs::create_directories(shadow + "/folders");
  record_root();
}

bool under_root(std::string_view path) {
  return path.starts_with(root) && (path.size() == root.size() || path[root.size()] == '/');
}

// Makes `path` (an existing, empty folder) hold what the record says the folder `key` held when last flushed.
void rebuild(const std::string& path, const std::string& key, int depth) {
  for (const auto& entry : listing_of(read_whole(folder_record(key)))) {
    const std::string child = path + '/' + entry.name;
    if (entry.type == 'l') {
      (void)::symlink(read_whole(file_record(entry.key)).c_str(), child.c_str());
    } else if (entry.type == 'd') {
      if (::mkdir(child.c_str(), 0700) == 0 && depth < kDeepest) rebuild(child, entry.key, depth + 1);
      ::chmod(child.c_str(), entry.mode);
    } else {
      const int fd = ::open(child.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) continue;
      (void)write_all(fd, read_whole(file_record(entry.key)));
      ::fchmod(fd, entry.mode);
      ::close(fd);
    }
  }
}

}  // namespace

void flushed(int fd) noexcept {
  if (!armed.load(std::memory_order_acquire)) return;
  const int saved_errno = errno;
  char link[32];
  char path[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t size = ::readlink(link, path, sizeof path);
  struct statx status {};
  if (size > 0 && under_root({path, static_cast<std::size_t>(size)}) && status_at(fd, "", AT_EMPTY_PATH, status)) {
    const ShadowLock turn;
    const std::string key = key_of(status);
    if (type_of(status) == 'd') {
      record_folder(fd, key);
      if (std::string_view(path, static_cast<std::size_t>(size)) == root) put_bytes(shadow + "/root", key);
    } else if (type_of(status) == 'f') {
      // The descriptor may be open for writing only: read the same file through a descriptor of our own.
      const int readable = ::open(link, O_RDONLY | O_CLOEXEC);
      if (readable >= 0) {
        put_copy(file_record(key), readable);
        ::close(readable);
      }
    }
  }
  errno = saved_errno;
}

}  // namespace testing_support::power_cut_seam

namespace testing_support {

namespace seam = power_cut_seam;

PowerCut::PowerCut(std::string root) : root_(std::move(root)) {
  if (seam::armed.load()) throw std::logic_error("power cut: one at a time in a process");
  seam::root = std::filesystem::canonical(root_).string();
  seam::shadow = seam::root + ".power-cut";
  std::filesystem::create_directories(seam::shadow);
  {
    const seam::ShadowLock turn;
    seam::start_record();
  }
  seam::armed.store(true, std::memory_order_release);
}

PowerCut::~PowerCut() {
  seam::armed.store(false, std::memory_order_release);
  std::error_code ignored;
  std::filesystem::remove_all(seam::shadow, ignored);
}

void PowerCut::cut() {
  const seam::ShadowLock turn;
  seam::armed.store(false, std::memory_order_release);
  for (const auto& item : std::filesystem::directory_iterator(seam::root)) std::filesystem::remove_all(item.path());
  seam::rebuild(seam::root, seam::read_whole(seam::shadow + "/root"), 0);
  seam::start_record();
  seam::armed.store(true, std::memory_order_release);
}

}  // namespace testing_support
