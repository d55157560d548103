// The reconnecting socket over loopback against the scripted npm `ws` peer: how long a small frame
// takes from `send` to `on_frame` when echoed (beside npm `ws`'s own client doing the same), and
// what an idle open connection costs in CPU time.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "kit/net/reconnecting_socket.h"
// The peer runner is shared with the tests, which build it into their own binary.
#include "tests/support/counts.h"
#include "tests/support/child_process.h"
#include "tests/support/ws_peer.cpp"

namespace vesk::kit {
namespace {

using namespace std::chrono_literals;

class CountingListener final : public SocketListener, private kestrin_test::Counts {
 public:
  void on_open() override { bump(opened_); }
  void on_frame(std::string) override { bump(frames_); }
  void on_binary(std::vector<uint8_t>) override {}
  void on_alive() override {}
  void on_close(int32_t) override {}

  bool wait_open() { return wait(opened_, 1, 10s); }
  uint64_t frames() {
    std::lock_guard lock{mutex_};
    return frames_;
  }
  bool wait_frames(uint64_t count) { return wait(frames_, count, 10s); }

 private:
  std::size_t opened_ = 0;
  std::size_t frames_ = 0;
};

struct Connected {
  kestrin_test::WsPeer peer;
  ffi::Ref<ReconnectingSocket> socket;
  std::shared_ptr<CountingListener> listener = std::make_shared<CountingListener>();

  explicit Connected(const std::string& path)
      : socket(ReconnectingSocket::create(std::make_shared<FixedUrl>(peer.url(path)), BackoffPolicy_exponential())) {
    socket->start(listener);
    if (!listener->wait_open()) throw std::runtime_error("socket did not open");
  }
  ~Connected() { socket->stop(); }
};

double median_us(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples.empty() ? 0 : samples[samples.size() / 2];
}

// The median, not the mean, is the figure: a send must not wait for the loop's read poll.
void BM_SocketSendToReceive(benchmark::State& state) {
  Connected c("/echo");
  std::vector<double> samples;
  for (auto _ : state) {
    const uint64_t next = c.listener->frames() + 1;
    const auto sent = std::chrono::steady_clock::now();
    c.socket->send(R"({"type":"ping","n":1})");
    if (!c.listener->wait_frames(next)) {
      state.SkipWithError("echo did not arrive");
      break;
    }
    samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - sent).count());
  }
  state.counters["median_us"] = median_us(std::move(samples));
}
BENCHMARK(BM_SocketSendToReceive)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

// The baseline: npm `ws`'s own client against the same echo server, in its own process.
void BM_WsPeerSendToReceive(benchmark::State& state) {
  kestrin_test::WsPeer peer;
  double median = 0;
  for (auto _ : state) {
    const std::string answer =
        kestrin_test::run_peer({"node", kestrin_test::peer_path("ws_echo_time.js"), peer.url("/echo"), "200"}, "");
    const auto at = answer.find("\"median_us\":");
    if (at == std::string::npos) {
      state.SkipWithError("the ws client gave no time");
      break;
    }
    median = std::stod(answer.substr(at + 12));
  }
  state.counters["median_us"] = median;
}
BENCHMARK(BM_WsPeerSendToReceive)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

double process_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

void BM_IdleSocketCpuPerMinute(benchmark::State& state) {
  Connected c("/silent");
  constexpr auto kIdle = 5s;
  double cpu_ms = 0;
  for (auto _ : state) {
    const double before = process_cpu_ms();
    std::this_thread::sleep_for(kIdle);
    cpu_ms += process_cpu_ms() - before;
  }
  const double minutes = std::chrono::duration<double>(kIdle).count() * static_cast<double>(state.iterations()) / 60.0;
  state.counters["cpu_ms_per_minute"] = cpu_ms / minutes;
}
BENCHMARK(BM_IdleSocketCpuPerMinute)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace vesk::kit
