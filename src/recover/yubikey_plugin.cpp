/*
 * Starts a plugin child and makes sure it is reaped once. The child's pid and reaped flag sit in a
 * shared block under one lock, which the owner and the kill actions it gave out all use, so a kill
 * action stays valid after the PluginProcess is gone.
 */
#include "src/recover/yubikey_plugin.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include "kit/age/plugin_child.h"

namespace kestrin::recover {
namespace {

constexpr auto kAskEvery = std::chrono::milliseconds(20);

// Whether the child has ended; reaps it when it has. Called with the child's lock held.
bool ended(pid_t pid) {
  int status = 0;
  pid_t got = 0;
  do {
    got = ::waitpid(pid, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  // ECHILD means there is no such child left to wait for, so it counts as ended and its pid is not
  // signalled again.
  return got == pid || (got < 0 && errno == ECHILD);
}

}  // namespace

PluginProcess PluginProcess::spawn(const std::string& path) {
  vesk::kit::age::PluginChild started = vesk::kit::age::spawn_plugin(path);
  PluginProcess process;
  process.child_ = std::make_shared<Child>();
  process.child_->pid = started.pid;
  process.input_ = std::move(started.input);
  process.output_ = std::move(started.output);
  return process;
}

PluginProcess::~PluginProcess() {
  input_.reset();
  output_.reset();
  // A moved-from object has no child and nothing to end.
  if (!child_) return;
  const std::lock_guard<std::mutex> guard(child_->lock);
  kill_and_reap(*child_);
}

void PluginProcess::kill_and_reap(Child& child) {
  if (child.reaped) return;
  ::kill(child.pid, SIGKILL);
  int status = 0;
  while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  child.reaped = true;
}

std::function<void()> PluginProcess::kill_action() const {
  return [child = child_] {
    const std::lock_guard<std::mutex> guard(child->lock);
    // The flag is read and the signal sent under one lock, so the child cannot be reaped, and its
    // pid reused, in between.
    if (!child->reaped) ::kill(child->pid, SIGKILL);
  };
}

bool PluginProcess::finish(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      const std::lock_guard<std::mutex> guard(child_->lock);
      if (child_->reaped) return true;
      if (ended(child_->pid)) {
        child_->reaped = true;
        return true;
      }
    }
    // Tested after asking, so a limit of 0 still asks once before the kill.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kAskEvery);
  }
  const std::lock_guard<std::mutex> guard(child_->lock);
  kill_and_reap(*child_);
  return false;
}

}  // namespace kestrin::recover
