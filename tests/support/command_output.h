// What a shell command run by a test (an oracle script of tests/peers) wrote to its standard output.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

namespace kestrin_test {

inline std::string command_output(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), &pclose);
  if (!pipe) return {};
  std::string out;
  char buf[65536];
  for (size_t n; (n = fread(buf, 1, sizeof buf, pipe.get())) > 0;) out.append(buf, n);
  return out;
}

}  // namespace kestrin_test
