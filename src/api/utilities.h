// Two small utilities the app logic shares: the atomic file write and a fresh request id.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kestrin::app {

// Writes the whole file through "<path>.tmp" and a rename, creating missing parent folders, so a reader sees
// the old content or the new, never a part. Throws KestrinError::Io naming the path and the system's text.
// One writer per path at a time.
void write_atomic(const std::filesystem::path& path, std::string_view bytes);

// A fresh random version-4 UUID as 32 lower-case hexadecimal digits, without hyphens.
std::string rid();

}  // namespace kestrin::app
