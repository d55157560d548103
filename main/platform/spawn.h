#pragma once
// Starting a tool as a child process: standard input from the null device, one output stream into a
// pipe and the other to the null device. No descriptor of ours leaks into it (all are close-on-exec).

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace vesk::rozidar_vm::platform {

enum class Capture { standard_output, standard_error };

struct Spawned {
  pid_t pid;
  int pipe;  // the read end of the captured stream, close-on-exec
};

// Starts `path` with `arguments` (the path itself is the first process argument); none when it cannot
// be started.
std::optional<Spawned> spawn(const std::string& path, const std::vector<std::string>& arguments, Capture capture);

// Appends what `fd` holds until its end, keeping at most `limit` bytes, then closes it; false when
// more than `limit` bytes came.
bool read_to_end(int fd, std::string& into, std::size_t limit);

// Blocks until the child ends: its exit status, or 128 + the signal that ended it.
int wait_for_exit(pid_t pid);

// The exit status of an ended child, or none while it runs.
std::optional<int> exit_status_if_ended(pid_t pid);

}  // namespace vesk::rozidar_vm::platform
