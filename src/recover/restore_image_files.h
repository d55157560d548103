// The restore image cache's file plumbing: the kit's owned descriptor, whole-file reads, durable
// writes and renames (the data and the folder entry flushed).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kit/files/posix_file.h"

namespace kestrin::recover::restore_image::files {

using vesk::kit::Fd;

// The whole file; none when there is none. A file that is there but cannot be read throws std::system_error.
std::optional<std::vector<std::uint8_t>> read_whole(const std::filesystem::path& path);
// Creates or replaces the file with the bytes and flushes it; false on any failure.
bool write_flushed(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
// Flushes a file or folder to disk, ignoring a failure.
void flush_path(const std::filesystem::path& path);
// The path as UTF-8 text, invalid bytes replaced.
std::string lossy_path(const std::filesystem::path& path);

}  // namespace kestrin::recover::restore_image::files
