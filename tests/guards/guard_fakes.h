// Probes and guards as a shell would implement them, and the installs every guard test goes through.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "src/e2e.h"
#include "src/ui_thread.h"

namespace kestrin_test {

// Whether this process has installed a probe or a guard (installs cannot be undone).
inline std::atomic<bool>& installed_here() {
  static std::atomic<bool> flag{false};
  return flag;
}

// What a fake was told through `blocked`, in order.
class BlockedLog {
 public:
  void add(std::string what) {
    std::lock_guard lock{mutex_};
    seen_.push_back(std::move(what));
  }
  std::vector<std::string> seen() {
    std::lock_guard lock{mutex_};
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

class FakeProbe final : public kestrin::UiThreadProbe {
 public:
  explicit FakeProbe(std::function<bool()> answer = [] { return true; }) : answer_(std::move(answer)) {}
  bool on_ui_thread() override {
    ++asked;
    return answer_();
  }
  void blocked(std::string what) override {
    log.add(what);
    if (on_blocked) on_blocked(what);
  }

  std::atomic<int> asked{0};
  BlockedLog log;
  std::function<void(const std::string&)> on_blocked;

 private:
  std::function<bool()> answer_;
};

class FakeGuard final : public kestrin::E2eGuard {
 public:
  bool enabled() override {
    ++asked;
    if (fails) throw std::runtime_error("switch unreadable");
    return on.load();
  }
  void blocked(std::string what) override {
    log.add(what);
    if (blocked_fails) throw std::runtime_error("report failed");
  }

  std::atomic<bool> on{true};
  std::atomic<int> asked{0};
  bool fails = false;
  bool blocked_fails = false;
  BlockedLog log;
};

inline void install_probe(std::shared_ptr<kestrin::UiThreadProbe> probe) {
  installed_here() = true;
  kestrin::ui_thread::install(std::move(probe));
}

inline void install_guard(std::shared_ptr<kestrin::E2eGuard> guard, std::vector<std::string> allowed) {
  installed_here() = true;
  kestrin::e2e::install(std::move(guard), std::move(allowed));
}

// A probe that answers false and a guard that is off: later tests start from "installed, letting all through".
inline void install_quiet_guards() {
  install_probe(std::make_shared<FakeProbe>([] { return false; }));
  auto off = std::make_shared<FakeGuard>();
  off->on = false;
  install_guard(off, {});
}

}  // namespace kestrin_test
