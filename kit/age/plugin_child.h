// An age plugin program started as a child process: its standard input and output as the plugin client's pipes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

#include "kit/age/plugin.h"

namespace vesk::kit::age {

struct PluginChild {
  pid_t pid = -1;
  std::unique_ptr<PluginInput> input;    // the plugin's standard input
  std::unique_ptr<PluginOutput> output;  // the plugin's standard output
};

// How long a read or a write of the plugin's pipes waits for the plugin to give or take a byte; past it the read
// or the write fails as the plugin having gone. A plugin waits for a touch of the key for seconds, and while the
// person answers one of its questions the library is not waiting on its pipes.
inline constexpr std::chrono::milliseconds kPluginSilence = std::chrono::minutes(5);

// Starts the program at `path` with the single argument "--age-plugin=identity-v1": standard input and output
// are pipes, standard error goes to /dev/null, and it inherits the environment and working folder. A program
// that cannot be started throws std::system_error carrying the system's error code.
PluginChild spawn_plugin(const std::string& path, std::chrono::milliseconds silence = kPluginSilence);

// Gives the child at most `grace` to exit by itself, then kills it; reaps it either way.
void end_plugin(pid_t pid, std::chrono::milliseconds grace);

}  // namespace vesk::kit::age
