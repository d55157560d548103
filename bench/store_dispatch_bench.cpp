// Session store dispatch: a Tick and an unchanged 200-session Frame through the engine, with one listener
// building snapshots, at 1 and 8 threads (Tick also at 2 and 4, to show how the wait grows with the callers in
// line), over an executor that drops effects; beside bare store::reduce on a model of each thread's own. Every
// benchmark also reports the p50 and p99 latency of one call and the CPU time one call costs (its callers' time
// spent waiting awake included), in microseconds, pooled over its threads (the goals: p99 under 1 ms at 8
// threads, and CPU per call at 8 threads within twice that of one thread).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/store/reduce.h"
#include "src/store/runtime.h"
#include "src/store/store_object.h"

namespace {

using kestrin::Action;
using kestrin::StateFrame;
using kestrin::runtime::Engine;
using kestrin::store::Effect;
using kestrin::store::Model;

class Dropping final : public kestrin::runtime::Executor {
 public:
  void run(const std::shared_ptr<Engine>&, Effect) override {}
  bool start(const std::shared_ptr<Engine>&) override { return true; }
  void stop() override {}
};

StateFrame frame_of_200() {
  StateFrame f;
  f.ts = 1;
  for (int i = 0; i < 200; ++i) {
    kestrin::SessionEntry e;
    e.name = "claude" + std::to_string(i);
    e.created = "c";
    e.generation = i;
    f.sessions.push_back(std::move(e));
  }
  return f;
}

std::shared_ptr<Engine> shared_engine() {
  static std::shared_ptr<Engine> engine = [] {
    auto e = Engine::create(Model{}, std::make_shared<Dropping>());
    e->dispatch_at(1, Action::Frame{frame_of_200()});
    e->store().subscribe([](uint64_t version, const Model& model) {
      benchmark::DoNotOptimize(kestrin::make_snapshot(version, model));
    });
    return e;
  }();
  return engine;
}

// The latency of every call of one benchmark run and the CPU time of its threads, pooled over them: the last thread
// to finish reports the percentiles and the CPU per call (the other threads report none, so the counters' sum over
// threads is the pooled value).
class Latencies {
 public:
  template <class Call>
  static void measure(benchmark::State& state, Call&& call) {
    std::vector<int64_t> samples;
    samples.reserve(static_cast<size_t>(state.max_iterations));
    const int64_t cpu_before = thread_cpu_ns();
    for (auto _ : state) {
      const auto begin = std::chrono::steady_clock::now();
      call();
      samples.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - begin)
                            .count());
    }
    pool(state, samples, thread_cpu_ns() - cpu_before);
  }

 private:
  static int64_t thread_cpu_ns() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
  }
  static void pool(benchmark::State& state, const std::vector<int64_t>& samples, int64_t cpu_ns) {
    static std::mutex lock;
    static std::vector<int64_t> pooled;
    static int64_t pooled_cpu_ns = 0;
    static int arrived = 0;
    std::lock_guard guard(lock);
    pooled.insert(pooled.end(), samples.begin(), samples.end());
    pooled_cpu_ns += cpu_ns;
    if (++arrived < state.threads()) return;
    arrived = 0;
    if (!pooled.empty()) {
      state.counters["p50_us"] = percentile(pooled, 0.50);
      state.counters["p99_us"] = percentile(pooled, 0.99);
      state.counters["cpu_us"] = static_cast<double>(pooled_cpu_ns) / 1000.0 / static_cast<double>(pooled.size());
    }
    pooled.clear();
    pooled_cpu_ns = 0;
  }
  static double percentile(std::vector<int64_t>& values, double q) {
    const size_t at = std::min(values.size() - 1, static_cast<size_t>(q * static_cast<double>(values.size())));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
    return static_cast<double>(values[at]) / 1000.0;
  }
};

constexpr int64_t kTickCalls = 20'000;
constexpr int64_t kFrameCalls = 2'000;

void BM_DispatchTick(benchmark::State& state) {
  auto engine = shared_engine();
  Latencies::measure(state, [&] { engine->dispatch_at(2, Action::Tick{}); });
}
BENCHMARK(BM_DispatchTick)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->Iterations(kTickCalls)->UseRealTime();

void BM_DispatchUnchangedFrame(benchmark::State& state) {
  auto engine = shared_engine();
  const StateFrame frame = frame_of_200();
  Latencies::measure(state, [&] { engine->dispatch_at(2, Action::Frame{frame}); });
}
BENCHMARK(BM_DispatchUnchangedFrame)->Threads(1)->Threads(8)->Iterations(kFrameCalls)->UseRealTime();

// The baseline: the reducer alone, on a model that only this thread uses.
void BM_BareReduceTick(benchmark::State& state) {
  Model model;
  kestrin::store::reduce(model, {Action::Frame{frame_of_200()}, 1});
  Latencies::measure(state, [&] { benchmark::DoNotOptimize(kestrin::store::reduce(model, {Action::Tick{}, 2})); });
}
BENCHMARK(BM_BareReduceTick)->Threads(1)->Threads(8)->Iterations(kTickCalls)->UseRealTime();

void BM_BareReduceUnchangedFrame(benchmark::State& state) {
  Model model;
  const StateFrame frame = frame_of_200();
  kestrin::store::reduce(model, {Action::Frame{frame}, 1});
  Latencies::measure(state,
                     [&] { benchmark::DoNotOptimize(kestrin::store::reduce(model, {Action::Frame{frame}, 2})); });
}
BENCHMARK(BM_BareReduceUnchangedFrame)->Threads(1)->Threads(8)->Iterations(kFrameCalls)->UseRealTime();

}  // namespace
