#pragma once
// The POSIX pieces of writing files: an owned descriptor, a whole write, a folder's flush, and a process-wide
// lock per path.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace vesk::kit {

// Owns one descriptor (or none, -1) and closes it when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  bool ok() const { return fd_ >= 0; }
  int get() const { return fd_; }
  // Hands the descriptor over, left open.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes it now: close's answer, 0 or -1 with errno set (a late write error shows here).
  int close();

 private:
  int fd_ = -1;
};

// Writes all of `bytes`, again after an interrupted or short write; false with errno set when a write fails.
[[nodiscard]] bool write_all(int fd, std::string_view bytes);

// Flushes a folder's entries to disk ("" is the current folder), so that a rename into it lasts. Best effort:
// some file systems refuse to sync a folder.
void sync_folder(const std::filesystem::path& folder);

// Holds, for its lifetime, the process-wide lock of one path (made absolute and normal): holders of one path
// in this process run one at a time. The lock of a path nobody holds is forgotten.
class PathGuard {
 public:
  explicit PathGuard(const std::filesystem::path& path);
  ~PathGuard();
  PathGuard(const PathGuard&) = delete;
  PathGuard& operator=(const PathGuard&) = delete;

 private:
  std::string key_;
  std::shared_ptr<std::mutex> mutex_;
};

}  // namespace vesk::kit
