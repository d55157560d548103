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
// Reads what is left of an open descriptor, to its end; the descriptor stays open.
FileRead read_to_end(int fd);

}  // namespace vesk::kit
