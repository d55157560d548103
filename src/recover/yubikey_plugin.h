// One running YubiKey plugin: the program started over pipes, a kill action any thread may call, and a one-shot
// finish that waits a while for it to end before killing it. The child is reaped once it has ended or been killed;
// the kill action then does nothing, since its process id may already belong to another process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "kit/age/plugin.h"

namespace kestrin::recover {

class PluginProcess {
 public:
  // Throws std::system_error, carrying the system's error code, when the program cannot be started.
  static PluginProcess spawn(const std::string& path);

  PluginProcess(PluginProcess&&) noexcept = default;
  PluginProcess& operator=(PluginProcess&&) = delete;
  // Kills and reaps a child that is still running.
  ~PluginProcess();

  vesk::kit::age::PluginOutput& output() { return *output_; }
  vesk::kit::age::PluginInput& input() { return *input_; }

  // Sends the child the kill signal, ignoring any failure; callable any number of times, from any thread.
  std::function<void()> kill_action() const;
  // Asks every 20 ms whether the child has ended, for at most `limit`, then kills it. True when it ended by itself
  // (or was killed by the kill action meanwhile). The child's lock is held only while it is asked or killed.
  bool finish(std::chrono::milliseconds limit);

 private:
  struct Child {
    std::mutex lock;
    pid_t pid = -1;
    bool reaped = false;
  };
  PluginProcess() = default;
  static void kill_and_reap(Child& child);

  std::shared_ptr<Child> child_;
  std::unique_ptr<vesk::kit::age::PluginInput> input_;
  std::unique_ptr<vesk::kit::age::PluginOutput> output_;
};

}  // namespace kestrin::recover
