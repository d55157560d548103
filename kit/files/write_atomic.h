#pragma once
// Durable file replacement: the one way the kit writes a file that must survive.

#include <filesystem>
#include <string_view>

namespace vesk::kit {

// Writes `bytes` to `target` through `<target>.tmp` and a rename, creating missing
// parent folders. The temporary file is flushed to disk before the rename and the
// folder after it, so a crash leaves the old or the new content, never a torn file,
// and a write that reports success lasts. It works through the folder opened once
// (kit/files/folder.h) under the folder's lock, so writers in this process and in
// others run one at a time, whatever path each names the folder by.
// Throws KitError::Io whose detail is the target path, ": " and the system's text,
// also when the folder's flush fails.
void write_atomic(const std::filesystem::path& target, std::string_view bytes);
// The same, the file given exactly `mode` (0600 for files that hold secrets), whatever the process's mask.
void write_atomic(const std::filesystem::path& target, std::string_view bytes, unsigned mode);

}  // namespace vesk::kit
