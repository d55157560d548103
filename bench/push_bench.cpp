// The live push stream at rest, by the processor time its thread takes per minute: connected to a silent stream,
// and pausing between refused tries (one try every 3 s), beside a thread that only waits on a condition variable
// over the same window. And the alarm plan of 5,000 listed alarms, beside sorting the same alarms alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include <pthread.h>

#include "src/notify/alarm_mirror.h"
#include "src/notify/push.h"
#include "tests/support/api_fakes.h"
#include "tests/support/sse_peer.cpp"

namespace {

using namespace std::chrono_literals;
namespace am = kestrin::alarm_mirror;

constexpr auto kWindow = 6s;

// The processor time, in nanoseconds, of this process's thread named `name` (the scheduler's own count).
long long thread_cpu_ns(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string seen;
    std::getline(comm, seen);
    if (seen != name) continue;
    std::ifstream schedstat(task.path() / "schedstat");
    long long on_cpu = 0;
    schedstat >> on_cpu;
    return on_cpu;
  }
  return -1;
}

double per_minute(long long ns) {
  return static_cast<double>(ns) / 1e6 * (60.0 / std::chrono::duration<double>(kWindow).count());
}

class Quiet final : public kestrin::PushLiveListener {
 public:
  void on_wake(kestrin::PushWake) override {}
  void on_status(uint16_t) override {}
};

// The thread's processor milliseconds per minute over the window, once it runs and has made its first try.
void live_at_rest(benchmark::State& state, const kestrin_test::SseAnswer& answer) {
  kestrin_test::SsePeer peer;
  peer.script({answer});
  auto api = kestrin::KestrinApi::create(peer.base(), std::make_shared<kestrin_test::FakeTokens>());
  for (auto _ : state) {
    auto live = kestrin::PushLive::start(api, std::make_shared<Quiet>());
    for (int i = 0; i < 200 && peer.requests().empty(); ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(200ms);
    const long long before = thread_cpu_ns("kestrin-push-li");
    std::this_thread::sleep_for(kWindow);
    const long long after = thread_cpu_ns("kestrin-push-li");
    live->stop();
    state.counters["cpu_ms_per_min"] = per_minute(after - before);
    state.counters["tries"] = static_cast<double>(peer.requests().size());
    for (int i = 0; i < 200 && thread_cpu_ns("kestrin-push-li") >= 0; ++i) std::this_thread::sleep_for(10ms);
  }
}

void BM_PushLiveConnectedIdle(benchmark::State& state) {
  live_at_rest(state, kestrin_test::SseAnswer{200, {}, 0, 0, true});
}
BENCHMARK(BM_PushLiveConnectedIdle)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PushLivePausingBetweenRefusals(benchmark::State& state) {
  live_at_rest(state, kestrin_test::SseAnswer{503});
}
BENCHMARK(BM_PushLivePausingBetweenRefusals)->Iterations(1)->Unit(benchmark::kMillisecond);

// The yardstick: a thread that does nothing but wait on a condition variable for the same window.
void BM_ConditionVariableWait(benchmark::State& state) {
  for (auto _ : state) {
    std::mutex lock;
    std::condition_variable cv;
    bool done = false;
    std::thread waiter([&] {
      pthread_setname_np(pthread_self(), "bench-cv-wait");
      std::unique_lock guard{lock};
      cv.wait(guard, [&] { return done; });
    });
    std::this_thread::sleep_for(200ms);
    const long long before = thread_cpu_ns("bench-cv-wait");
    std::this_thread::sleep_for(kWindow);
    const long long after = thread_cpu_ns("bench-cv-wait");
    {
      std::lock_guard guard{lock};
      done = true;
    }
    cv.notify_all();
    waiter.join();
    state.counters["cpu_ms_per_min"] = per_minute(after - before);
  }
}
BENCHMARK(BM_ConditionVariableWait)->Iterations(1)->Unit(benchmark::kMillisecond);

// 5,000 listed alarms in a shuffled order, distinct keys, all in the future.
std::vector<kestrin::DeviceAlarm> listed_alarms() {
  std::vector<kestrin::DeviceAlarm> alarms(5000);
  for (std::size_t i = 0; i < alarms.size(); ++i) {
    alarms[i].key = "item-" + std::to_string(i) + ":1700000000000";
    alarms[i].title = "Alarm " + std::to_string(i);
    alarms[i].remind_ms = 1'700'000'000'000 + static_cast<std::int64_t>(i % 977) * 60'000;
  }
  std::shuffle(alarms.begin(), alarms.end(), std::mt19937(7));
  return alarms;
}

void BM_AlarmPlan5000(benchmark::State& state) {
  const auto alarms = listed_alarms();
  for (auto _ : state) {
    auto plan = am::plan(alarms, 1'700'000'000'000);
    benchmark::DoNotOptimize(plan);
  }
}
BENCHMARK(BM_AlarmPlan5000)->Unit(benchmark::kMicrosecond);

// The yardstick: copying the same alarms and sorting them by time and key, as the plan's last step does.
void BM_AlarmSortOnly5000(benchmark::State& state) {
  const auto alarms = listed_alarms();
  for (auto _ : state) {
    auto sorted = alarms;
    std::stable_sort(sorted.begin(), sorted.end(), [](const kestrin::DeviceAlarm& a, const kestrin::DeviceAlarm& b) {
      return a.remind_ms != b.remind_ms ? a.remind_ms < b.remind_ms : a.key < b.key;
    });
    benchmark::DoNotOptimize(sorted);
  }
}
BENCHMARK(BM_AlarmSortOnly5000)->Unit(benchmark::kMicrosecond);

}  // namespace
