// The restore image cache's file plumbing: an owned descriptor, whole-file reads, durable
// writes and renames (the data and the folder entry flushed).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kestrin::recover::restore_image::files {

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
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// The whole file; none when it cannot be read.
std::optional<std::vector<std::uint8_t>> read_whole(const std::filesystem::path& path);
// Creates or replaces the file with the bytes and flushes it; false on any failure.
bool write_flushed(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
// Flushes a file or folder to disk, ignoring a failure.
void flush_path(const std::filesystem::path& path);
// The path as UTF-8 text, invalid bytes replaced.
std::string lossy_path(const std::filesystem::path& path);

}  // namespace kestrin::recover::restore_image::files
