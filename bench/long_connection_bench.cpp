// What a long-lived connection costs in heap, for each live stream against the tests' own peers: the NIP-46 client
// on a relay that sends NOTICE messages (relay.mjs), the device agent under the box's ping flood
// (device_socket_server.mjs) and a terminal session that the server sends full screens (api_server.js). Each row
// moves 100,000 frames on one connection, measures the heap (mallinfo2), moves 300,000 more and measures again: the
// counters give both and the growth per frame between them, which stays near zero when the connection's memory
// does not grow with the frames it moves. The tests run the same rows at a fifth of the count
// (KESTRIN_LONG_CONNECTION_FRAMES).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kit/device-agent/device_agent.h"
#include "kit/json/json.h"
#include "kit/nostr/nip46.h"
#include "src/api/kestrin_api.h"
#include "src/streams/terminal_session.h"
#include "tests/support/counts.h"
#include "tests/kit/device-agent/recorder.h"
#include "tests/kit/device-caps/helpers.h"
#include "tests/support/api_fakes.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"
// The API peer's runner is shared with the tests, which build it into their own binary.
#include "tests/support/api_peer.cpp"

namespace {

using namespace std::chrono_literals;
namespace json = vesk::kit::json;

constexpr std::size_t kFirst = 100'000;
constexpr std::size_t kMore = 300'000;

std::size_t heap() { return mallinfo2().uordblks; }

// Reads a peer's lines until one satisfies `wanted`; false after `limit`.
template <class Wanted>
bool printed(kestrin_test::ChildProcess& peer, Wanted&& wanted, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto line = peer.read_line(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    if (line && wanted(*line)) return true;
  }
  return false;
}

// Moves the first frames, measures, moves the rest, measures: the counters of one row.
template <class Move>
void measure(benchmark::State& state, Move&& move) {
  for (auto _ : state) {
    if (!move(kFirst)) return state.SkipWithError("the first frames never arrived");
    const std::size_t after_first = heap();
    if (!move(kMore)) return state.SkipWithError("the further frames never arrived");
    const std::size_t after_all = heap();
    state.counters["heap_after_100k_KiB"] = static_cast<double>(after_first) / 1024;
    state.counters["heap_after_400k_KiB"] = static_cast<double>(after_all) / 1024;
    state.counters["grown_bytes_per_frame"] =
        (static_cast<double>(after_all) - static_cast<double>(after_first)) / static_cast<double>(kMore);
  }
}

void BM_Nip46RelayNotices(benchmark::State& state) {
  kestrin_test::ChildProcess relay({"node", kestrin_test::peer_path("relay.mjs")});
  const auto port = relay.read_line(60s);
  if (!port) return state.SkipWithError("the relay did not start");
  auto client = vesk::kit::Nip46Client::create(vesk::kit::nip46_new_pairing(std::vector<std::string>{"ws://127.0.0.1:" + *port}));
  client->start();
  measure(state, [&](std::size_t frames) {
    relay.write("notices " + std::to_string(frames) + "\n");
    const std::string done = "read " + std::to_string(frames);
    return printed(relay, [&](const std::string& line) { return line == done; }, 300s);
  });
  client->stop();
}
BENCHMARK(BM_Nip46RelayNotices)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_DeviceAgentPingFlood(benchmark::State& state) {
  namespace keys = vesk::kit::device_caps::testing;
  namespace fakes = vesk::kit::device_agent::testing;
  kestrin_test::ChildProcess box({"node", kestrin_test::peer_path("device_socket_server.mjs")});
  const auto listening = box.read_line(60s);
  if (!listening) return state.SkipWithError("the device socket server did not start");
  const auto port = json::parse(*listening).find("port")->as_i64();
  testing_support::TempFolder tmp;
  auto recorder = std::make_shared<fakes::Recorder>();
  auto agent = vesk::kit::DeviceAgent::create(
      vesk::kit::DeviceKey::from_hex(std::string(keys::kDeviceSecret)),
      vesk::kit::DeviceAgentConfig{"http://127.0.0.1:" + std::to_string(port.value_or(0)), std::string(keys::kPersonKey),
                        std::string(keys::kOwnerKey), "Mac", (tmp / "home").string(), {}, "D",
                        (tmp / "state").string(), "1.0", "linux"},
      std::make_shared<fakes::FakePlatform>(recorder), std::make_shared<fakes::RecordingUi>(recorder));
  if (!agent->start() || recorder->wait_for("connection true").empty()) {
    return state.SkipWithError("the agent never connected");
  }
  measure(state, [&](std::size_t frames) {
    box.write(R"({"op":"quiet_flood","count":)" + std::to_string(frames) + "}\n");
    return printed(box, [](const std::string& line) { return line.find(R"("event":"pongs")") != std::string::npos; },
                   300s);
  });
  agent->stop();
}
BENCHMARK(BM_DeviceAgentPingFlood)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// Counts the screens and keeps none of them.
class CountingScreens final : public kestrin::TerminalListener, private kestrin_test::Counts {
 public:
  void on_screen(std::string) override { bump(screens_); }
  void on_connected(bool connected) override {
    if (connected) bump(opens_);
  }
  void on_sealed_message(std::string, std::string) override {}
  bool wait_screens(std::size_t count) { return wait(screens_, count, 300s); }
  bool wait_open() { return wait(opens_, 1, 10s); }

 private:
  std::size_t screens_ = 0;
  std::size_t opens_ = 0;
};

void BM_TerminalSessionScreens(benchmark::State& state) {
  kestrin_test::ApiPeer peer;
  peer.script("POST", "/api/terminal-token", 200, R"({"token":"t","snapshot":""})");
  auto terminal = kestrin::TerminalSession::create(
      kestrin::KestrinApi::create(peer.base(), std::make_shared<kestrin_test::FakeTokens>()), "long");
  auto listener = std::make_shared<CountingScreens>();
  terminal->start(listener);
  if (!listener->wait_open()) return state.SkipWithError("the terminal never connected");
  const auto screen = kestrin_test::SocketFrame::text(R"({"type":"snapshot","data":"aGVsbG8="})");
  std::size_t sent = 0;
  measure(state, [&](std::size_t frames) {
    peer.socket_send("/api/terminal/ws", kestrin_test::SocketPlay{0, {screen.times(static_cast<int>(frames))}});
    sent += frames;
    return listener->wait_screens(sent);
  });
  terminal->stop();
}
BENCHMARK(BM_TerminalSessionScreens)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
