#pragma once
// What the hand-over asks of the system: the user's temporary folder, a random number, the program's own
// path and the raw disk device.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::rozidar_vm::platform {

// TMPDIR when set and not empty, else "/tmp", without trailing slashes (a folder name is joined with one "/").
std::string temporary_folder();

// A random unsigned 32-bit number from the kernel.
std::uint32_t random_u32();

// This program's executable as the system reports it, standardised and resolved; none when unknown.
std::optional<std::string> own_executable();

// Opens the raw device of disk `name` for reading and writing (close-on-exec); -1 with errno set on failure.
int open_raw_device(std::string_view name);

}  // namespace vesk::rozidar_vm::platform
