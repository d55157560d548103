#pragma once
// Reads a whole file, keeping the operating system's reason when it cannot.

#include <filesystem>
#include <string>

namespace vesk::kit {

struct FileRead {
  std::string bytes;
  int error = 0;  // errno of the failed step; 0 on success
  bool ok() const { return error == 0; }
};

FileRead read_file(const std::filesystem::path& file);

}  // namespace vesk::kit
