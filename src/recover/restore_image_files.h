// The restore image cache's file plumbing: the kit's owned descriptor, whole-file reads, durable
// writes and renames (the data and the folder entry flushed, every flush's failure told).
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
// Flushes a file or folder to disk: 0, or the errno of the step that failed (on Linux a failed flush may have
// lost what it was to write: the caller must not count it as kept). A folder's refusal is remembered for the whole
// process until a flush of it succeeds (vesk::kit::flush_remembered).
[[nodiscard]] int flush_path(const std::filesystem::path& path);
// Flushes the folder only when a flush of it was refused since its last one that succeeded: before a step that
// finds nothing to do reports success. 0, or the errno of the step that failed.
[[nodiscard]] int settle_folder(const std::filesystem::path& folder);
// Makes the folder, with any missing parents, and flushes its parent so that its name lasts (it may have been made
// just now, here or by another step): 0, or the errno of the step that failed.
[[nodiscard]] int make_folder_kept(const std::filesystem::path& folder);
// The path as UTF-8 text, invalid bytes replaced.
std::string lossy_path(const std::filesystem::path& path);

}  // namespace kestrin::recover::restore_image::files
