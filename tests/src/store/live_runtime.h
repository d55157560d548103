// The live runtime's tests against the scripted API peer: the peer's usual answers, a manual clock for the
// engine and its timer heap, and bounded waits.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "src/store/cache.h"
#include "src/store/print.h"
#include "src/store/runtime.h"
#include "tests/support/api_fakes.h"
#include "tests/support/api_peer_suite.h"
#include "tests/support/temp_folder.h"
#include "tests/support/waits.h"

namespace kestrin {

using namespace std::chrono_literals;

// A clock that moves only when told; `set` also wakes the timer thread so that it looks again. Its reading is
// shared with the engines that use it, which runtime threads may keep a moment longer than the test.
class ManualClock {
 public:
  runtime::Clock source() const {
    return [now = now_] { return now->load(); };
  }
  int64_t now() const { return now_->load(); }
  void set(int64_t to, const runtime::LiveExecutor& executor) {
    {
      std::lock_guard guard(executor.timers()->lock);
      now_->store(to);
    }
    executor.timers()->wake.notify_all();
  }

 private:
  std::shared_ptr<std::atomic<int64_t>> now_ = std::make_shared<std::atomic<int64_t>>(1'000'000'000);
};

class LiveRuntime : public kestrin_test::ApiPeerSuite {
 protected:
  struct Live {
    std::shared_ptr<runtime::LiveExecutor> executor;
    std::shared_ptr<runtime::Engine> engine;
  };

  void SetUp() override {
    ApiPeerSuite::SetUp();
    script_usual();
  }

  // The answers every live test expects: preferences, the task poll, the state token, problem reports.
  void script_usual() {
    peer_->script("GET", "/api/session-prefs", 200, "{}");
    peer_->script("GET", "/api/sessions/task", 200, R"({"task_sessions":[],"heal_tasks":{}})");
    peer_->script("POST", "/api/state-token", 200, R"({"token":"t"})");
    peer_->script("POST", "/api/client-report", 200, "{}");
  }

  // An engine over a live executor on the peer, stamped by the manual clock.
  Live live(store::Model model = {}) {
    auto executor = runtime::LiveExecutor::create(KestrinApi::create(peer_->base(), tokens_),
                                                  std::make_shared<KestrinCache>(files_.path().string()));
    auto engine = runtime::Engine::create(std::move(model), executor, clock_.source());
    return {executor, engine};
  }

  // The timer heap's actions, in the order they fall due.
  static std::vector<std::string> timer_actions(const runtime::LiveExecutor& executor) {
    std::lock_guard guard(executor.timers()->lock);
    auto heap = executor.timers()->heap;
    std::vector<std::string> out;
    for (; !heap.empty(); heap.pop()) out.emplace_back(variant_name(heap.top().action));
    return out;
  }
  static bool has_timer(const runtime::LiveExecutor& executor, const std::string& action) {
    const auto actions = timer_actions(executor);
    return std::find(actions.begin(), actions.end(), action) != actions.end();
  }

  // This test's requests: those sent with its own token, since a runtime thread of an earlier test may still be
  // finishing one.
  std::vector<kestrin_test::ReceivedRequest> mine() {
    std::vector<kestrin_test::ReceivedRequest> out;
    for (auto& r : peer_->requests())
      if (r.header("x-session-token") == token_) out.push_back(std::move(r));
    return out;
  }

  // "METHOD path body" of this test's requests whose path starts with the prefix (of one method, when given).
  std::vector<std::string> requests_of(const std::string& path_prefix, const std::string& method = {}) {
    std::vector<std::string> out;
    for (const auto& r : mine())
      if (r.path().starts_with(path_prefix) && (method.empty() || r.method == method))
        out.push_back(r.method + " " + r.path() + " " + r.body);
    return out;
  }

  // Waits (bounded) until `done` holds.
  template <class F>
  bool eventually(F done, std::chrono::milliseconds limit = kestrin_test::kPatience) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return done();
  }

  static inline int tests_run_ = 0;
  const std::string token_ = "tok-" + std::to_string(++tests_run_);
  testing_support::TempFolder files_;
  std::shared_ptr<kestrin_test::FakeTokens> tokens_ = std::make_shared<kestrin_test::FakeTokens>(token_);
  ManualClock clock_;
};

}  // namespace kestrin
