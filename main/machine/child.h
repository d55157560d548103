#pragma once
// A machine's process: started with the default signal mask and dispositions, its descriptors placed
// where it expects them, ended by the kernel when this program ends, and watched through a pidfd.

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vesk::rozidar_vm::machine {

struct ChildLaunch {
  std::vector<std::string> argv;           // argv[0] is the program, looked up in PATH when it has no "/"
  std::vector<std::string> extra_env;      // "NAME=value", added to this program's environment
  std::vector<std::pair<int, int>> fds;    // (our descriptor, its number in the child); 0, 1 and 2 are the
                                           // null device unless given here
  std::string cwd;                         // empty: ours
};

struct Child {
  pid_t pid = -1;
  int pidfd = -1;          // readable once the child has ended
  int diagnostics = -1;    // the read end of its standard error
};

// Starts the child, or none with errno set.
std::optional<Child> start_child(const ChildLaunch& launch);

// The exit status of an ended child (128 + the signal when a signal ended it).
int reap(const Child& child);

// The last non-empty line of a diagnostic stream read so far; keeps `kept` short.
class LastLine {
 public:
  // Reads what the descriptor holds now; false at its end.
  bool read_from(int fd);
  std::string line() const;

 private:
  std::string kept_;
};

}  // namespace vesk::rozidar_vm::machine
