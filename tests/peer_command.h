// Runs a test peer program and collects what it prints.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace kestrin_test {

// Standard output of a shell command; empty when it could not start.
inline std::string output_of(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return {};
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  pclose(pipe);
  return out;
}

// A path in the temporary folder that no other test process uses.
inline std::filesystem::path temp_file(const std::string& name) {
  return std::filesystem::temp_directory_path() / (name + "-" + std::to_string(getpid()));
}

}  // namespace kestrin_test
