#pragma once
// The POSIX pieces of writing files: an owned descriptor and a whole write. Folders, their flush and their locks
// are kit/files/folder.h.

#include <filesystem>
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

}  // namespace vesk::kit
