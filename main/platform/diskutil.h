#pragma once
// The macOS disk tool: runs it and reads the property list it prints about a disk.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::rozidar_vm::platform {

struct DiskutilAnswer {
  int status = -1;  // the exit status; -1 when the tool could not be started
  std::string output;
};

// Runs the tool with `arguments`: standard output read to its end, standard error to the null device.
DiskutilAnswer diskutil(const std::vector<std::string>& arguments);

// The four keys the disk refusal reads; each none when missing or of another type.
struct DiskFacts {
  std::optional<std::string> device_identifier;
  std::optional<bool> whole_disk;
  std::optional<bool> internal;
  std::optional<std::string> virtual_or_physical;
};

// The facts of a property list (XML or binary); none when it is no property list or not a dictionary.
std::optional<DiskFacts> read_disk_facts(std::string_view plist);

}  // namespace vesk::rozidar_vm::platform
