// Files whose reads really fail on disk: a folder where the file belongs (read gives EISDIR), or a symbolic link to
// this process's own memory file, whose read at offset 0 gives EIO (the first page is never mapped).
#pragma once

#include <filesystem>
#include <system_error>

namespace testing_support {

enum class FailingRead { Folder, Eio };

inline const char* name_of(FailingRead kind) { return kind == FailingRead::Folder ? "a folder" : "EIO"; }

// Replaces whatever lies at `path` with a file of that kind.
inline void make_failing_read(const std::filesystem::path& path, FailingRead kind) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
  if (kind == FailingRead::Folder) {
    std::filesystem::create_directories(path);
  } else {
    std::filesystem::create_symlink("/proc/self/mem", path);
  }
}

}  // namespace testing_support
