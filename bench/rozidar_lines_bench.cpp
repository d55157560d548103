// A run's console lines through the runner's line sink, as the Mac shell sends them: 200,000 recorded-style lines
// through the RozidarLines entry from two threads while a third reads phase() and bytes() every 100 µs. The baseline
// pushes the same lines into a bare mutex-guarded 20-line ring, its reader copying the newest line. Compare
// lines_per_s and reader_p99_us of the two (goal: at least 100,000 lines per second, readers' p99 under 1 ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kestrin_core.h"
#include "kit/ffi/callback.h"
#include "src/recover/rozidar_run.h"

namespace {

using namespace kestrin::recover;
using Clock = std::chrono::steady_clock;

// The two feeding threads share this total between them, and report() divides by it, so both
// benchmarks must push exactly this many lines per iteration.
constexpr int kLines = 200'000;

// A guest console's mix: kernel lines, stage lines, progress lines and the tool's chatter.
const std::vector<std::string>& console_lines() {
  // Built once on the first call and then only read, so both feeding threads can index it without
  // a lock. Both benchmarks call it before their loops, which keeps the building out of the
  // timing.
  static const std::vector<std::string> lines = [] {
    const char* stages[] = {"guards", "sources", "sizing", "container", "bundle", "repos", "offline_set", "postgres"};
    std::vector<std::string> out;
    for (int i = 0; i < 256; ++i) {
      // Each stage covers 32 consecutive lines: i = 0 to 31 is "guards", i = 32 to 63 is
      // "sources", and i = 255 ends in "postgres".
      const std::string stage = stages[(i / 32) % 8];
      switch (i % 4) {
        case 0:
          out.push_back("[  " + std::to_string(100 + i) + ".42] stage " + stage + ": step " + std::to_string(i));
          break;
        case 1:
          // The multiplication stays within int: the largest i that lands here is 253, giving
          // 265289728, just below the printed total of 268435456.
          out.push_back("progress " + stage + ": " + std::to_string(i * 1'048'576) + "/268435456");
          break;
        case 2:
          out.push_back("[  " + std::to_string(100 + i) + ".43] EXT4-fs (vdb1): mounted filesystem with ordered data mode");
          break;
        default:
          out.push_back("rsync: sending incremental file list ./var/lib/postgres/base/" + std::to_string(16384 + i));
      }
    }
    return out;
  }();
  return lines;
}

// Sorts the caller's vector in place and turns nanoseconds into microseconds. The rank is rounded
// down: with 1000 values and q = 0.99 the index is 0.99 * 999 = 989.01, so element 989 is
// returned. An empty vector gives 0.
double percentile(std::vector<std::int64_t>& values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return static_cast<double>(values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1))]) / 1000.0;
}

// Reads every 100 µs until told to stop; the nanoseconds of each read.
template <class Read>
std::vector<std::int64_t> poll_reads(std::atomic<bool>& done, Read&& read) {
  std::vector<std::int64_t> took;
  took.reserve(1 << 16);
  // Relaxed order is enough because the flag carries nothing but the request to stop; the caller
  // sees the collected times through joining the thread.
  while (!done.load(std::memory_order_relaxed)) {
    const auto start = Clock::now();
    read();
    took.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
    // The pause lies outside the measured span, so the interval between reads is 100 µs plus the
    // read itself and any wake-up delay.
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return took;
}

// A host whose run hands its sink out and holds until released.
class HoldingHost final : public RozidarHost {
 public:
  RozidarProbe probe() override {
    return RozidarProbe{true, "", {RozidarDrive{"1A2B-3C4D", "disk4", true, std::nullopt, std::nullopt}}};
  }
  RozidarExit run(RozidarDrive, std::string, std::shared_ptr<RozidarLines> lines) override {
    // The wait below gives up this mutex while it blocks, which lets await_lines() fetch the sink
    // and release() set the flag while the run is still open.
    std::unique_lock<std::mutex> guard(lock_);
    lines_ = std::move(lines);
    // Two different conditions share this one variable, so every waiter is woken and checks its
    // own.
    changed_.notify_all();
    changed_.wait(guard, [&] { return released_; });
    return {0, std::nullopt};
  }
  void cancel() override {}
  std::optional<RozidarDrive> detached() override { return std::nullopt; }
  RozidarExit resume(std::shared_ptr<RozidarLines>) override { return {0, std::nullopt}; }
  std::optional<std::string> log_dir() override { return std::nullopt; }
  std::optional<std::string> log_text() override { return std::nullopt; }
  void reveal_log() override {}

  // Blocks until run() has stored the sink, so the restore has to be started before this is
  // called.
  std::shared_ptr<RozidarLines> await_lines() {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [&] { return lines_ != nullptr; });
    return lines_;
  }
  void release() {
    const std::lock_guard<std::mutex> guard(lock_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::shared_ptr<RozidarLines> lines_;
  bool released_ = false;
};

// One object fills three roles for the runner: it stores nothing, ignores notifications and
// answers the unlock with a fixed string.
struct Quiet final : KeyValueStore, RozidarEvents, RozidarUnlock {
  std::optional<std::string> get_string(std::string) override { return std::nullopt; }
  void put_string(std::string, std::optional<std::string>) override {}
  void notify(std::string, std::string) override {}
  void report_end(bool, std::string) override {}
  std::string unlock(vesk::kit::ffi::Ref<YubiKeySession>) override { return "AGE-SECRET-KEY-1BENCH"; }
};

// Each call overwrites the counters, so the values left at the end come from the last iteration.
// For example, 200,000 lines in 0.5 s give 400,000 lines per second. The reads come back sorted.
void report(benchmark::State& state, double seconds, std::vector<std::int64_t>& reads) {
  state.counters["lines_per_s"] = static_cast<double>(kLines) / seconds;
  state.counters["reader_p99_us"] = percentile(reads, 0.99);
  state.counters["reads"] = static_cast<double>(reads.size());
}

void BM_RozidarLinesEntry(benchmark::State& state) {
  auto host = std::make_shared<HoldingHost>();
  auto quiet = std::make_shared<Quiet>();
  auto runner = RozidarRunner::with(host, quiet, quiet, std::optional<std::shared_ptr<RozidarUnlock>>(quiet),
                                    [] { return std::int64_t{1'700'000'000'000}; });
  runner->restore(RozidarDrive{"1A2B-3C4D", "disk4", true, std::nullopt, std::nullopt});
  // One run and one boxed sink serve all iterations; the box is freed after the loop.
  void* sink = vesk::kit::ffi::box_callback<RozidarLines>(host->await_lines());
  const auto& lines = console_lines();

  for (auto _ : state) {
    std::atomic<bool> done{false};
    std::vector<std::int64_t> reads;
    std::thread reader([&] {
      reads = poll_reads(done, [&] {
        benchmark::DoNotOptimize(runner->phase());
        benchmark::DoNotOptimize(runner->bytes());
      });
    });
    const auto start = Clock::now();
    auto feed = [&](int first) {
      // Starting at 0 and 1 with a step of 2 gives each thread 100,000 lines. As the list has an
      // even length, the thread starting at 0 sends the stage and EXT4 lines, and the other the
      // progress and rsync lines.
      for (int i = first; i < kLines; i += 2) {
        const std::string& line = lines[static_cast<std::size_t>(i) % lines.size()];
        KestrinCallStatus st{0, {0, 0, nullptr}};
        // Making the buffer and cloning the handle happen for every line inside the timed span, so
        // their cost counts towards the entry's rate.
        KestrinBuffer text = kestrin_ffi_kestrin_core_buffer_from_bytes(
            {static_cast<int32_t>(line.size()), reinterpret_cast<const uint8_t*>(line.data())}, &st);
        kestrin_ffi_kestrin_core_fn_method_rozidarlines_line(kestrin_ffi_kestrin_core_fn_clone_rozidarlines(sink, &st),
                                                             text, &st);
      }
    };
    std::thread second(feed, 1);
    feed(0);
    second.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The time is taken before the reader is stopped, so its last sleep is not counted. It must be
    // joined before report() touches the reads.
    done = true;
    reader.join();
    state.SetIterationTime(seconds);
    report(state, seconds, reads);
  }
  KestrinCallStatus st{0, {0, 0, nullptr}};
  kestrin_ffi_kestrin_core_fn_free_rozidarlines(sink, &st);
  // The host must be released before the wait, since its run() stays blocked until then.
  host->release();
  runner->wait_threads_for_tests(10'000);
}
BENCHMARK(BM_RozidarLinesEntry)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// The least a line sink must do: copy each line into a 20-line ring under one mutex.
void BM_BareMutexRing(benchmark::State& state) {
  const auto& lines = console_lines();
  std::mutex lock;
  std::array<std::string, 20> ring;
  std::size_t next = 0;
  for (auto _ : state) {
    std::atomic<bool> done{false};
    std::vector<std::int64_t> reads;
    std::thread reader([&] {
      reads = poll_reads(done, [&] {
        const std::lock_guard<std::mutex> guard(lock);
        // Adding the size before subtracting 1 keeps the unsigned index from wrapping: next = 0
        // gives slot 19, and next = 5 gives slot 4. The string is copied under the lock because a
        // feeder may replace that slot at any moment.
        std::string newest = ring[(next + ring.size() - 1) % ring.size()];
        benchmark::DoNotOptimize(newest);
      });
    });
    const auto start = Clock::now();
    auto feed = [&](int first) {
      for (int i = first; i < kLines; i += 2) {
        // The copy is made before locking, so the mutex covers just the move and the index step.
        std::string line = lines[static_cast<std::size_t>(i) % lines.size()];
        const std::lock_guard<std::mutex> guard(lock);
        ring[next] = std::move(line);
        // After slot 19 the index returns to 0, where the oldest line is overwritten.
        next = (next + 1) % ring.size();
      }
    };
    std::thread second(feed, 1);
    feed(0);
    second.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    done = true;
    reader.join();
    state.SetIterationTime(seconds);
    report(state, seconds, reads);
  }
}
BENCHMARK(BM_BareMutexRing)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
