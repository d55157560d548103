// What the two guards cost every request while nothing is installed (release shells), on 1 and 8 threads,
// beside the bare read lock and unlock of a std::shared_mutex they are measured against.
#include <benchmark/benchmark.h>

#include <mutex>
#include <shared_mutex>
#include <string>

#include "src/e2e.h"
#include "src/ui_thread.h"

namespace {

std::shared_mutex bare_lock;

void BM_BareSharedMutexReadLock(benchmark::State& state) {
  for (auto _ : state) {
    std::shared_lock lock{bare_lock};
    benchmark::DoNotOptimize(lock.owns_lock());
  }
}
BENCHMARK(BM_BareSharedMutexReadLock)->Threads(1)->Threads(8);

void BM_UiThreadCheckNothingInstalled(benchmark::State& state) {
  for (auto _ : state) kestrin::ui_thread::check([] { return std::string("GET /api/sessions"); });
}
BENCHMARK(BM_UiThreadCheckNothingInstalled)->Threads(1)->Threads(8);

void BM_E2eCheckNothingInstalled(benchmark::State& state) {
  for (auto _ : state) kestrin::e2e::check("POST", "/api/sessions?x=1");
}
BENCHMARK(BM_E2eCheckNothingInstalled)->Threads(1)->Threads(8);

}  // namespace
