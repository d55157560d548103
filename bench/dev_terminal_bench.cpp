// The developer terminal through both hops (two real sshd on 127.0.0.1: the gateway's forced command runs the
// machine's), beside the stock OpenSSH client with the folder's ssh_config in the same run:
// - a keystroke's echo: the machine runs `cat` in raw mode; one byte in, its echo in the pane (BM_TerminalEcho),
//   against one line through `ssh -F <dir>/ssh_config machine cat` (BM_StockSshEcho). Compare the medians.
// - 20 MB of machine output: into the pane through a fresh terminal (BM_TerminalOutput), against the stock client
//   to /dev/null (BM_StockSshOutput) plus feed_bytes of the same bytes (BM_PaneFeedOutput). Compare the first with
//   the sum of the other two.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "src/principal/principal_ssh.h"
#include "src/principal/dev_terminal.h"
#include "tests/support/dev_terminal_support.h"
#include "tests/support/stream_fakes.h"

namespace {

namespace dt = kestrin::dev_terminal;
namespace ssh = kestrin::principal_ssh;
using kestrin_test::SshPeers;

constexpr std::size_t kOutputBytes = 20'000'000;
// Printable lines, so that the emulator does real work; the PTY makes each "\n" a "\r\n".
const std::string kOutputCommand = "yes 0123456789abcdefghijklmnopqrstuvwxyz | head -c " + std::to_string(kOutputBytes);

// Counts the pane's changes and wakes a waiter.
class Counter final : public kestrin::DevTerminalListener {
 public:
  void on_open() override { bump(); }
  void on_changed() override { bump(); }
  void on_closed(std::optional<std::string>) override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  std::uint64_t count() {
    std::lock_guard lock(mu_);
    return count_;
  }
  bool wait_past(std::uint64_t seen) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return count_ > seen || closed_; }) && !closed_;
  }
  bool wait_closed() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(120), [&] { return closed_; });
  }

 private:
  void bump() {
    std::lock_guard lock(mu_);
    ++count_;
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t count_ = 0;
  bool closed_ = false;
};

// The peers, a certified device key and the folder the stock client reads, made once.
struct Rig {
  SshPeers peers;
  testing_support::TempFolder dir;
  dt::Endpoint endpoint;
  std::string config;

  Rig() {
    endpoint = kestrin_test::certified_endpoint(peers, dir.path());
    const std::string folder = dir.path().string();
    testing_support::put(dir.path() / "id_ed25519",
                         ssh::openssh_private_pem(endpoint.key_seed, "bench", ssh::CheckNumber{}));
    std::filesystem::permissions(dir.path() / "id_ed25519", std::filesystem::perms::owner_read |
                                                                std::filesystem::perms::owner_write);
    testing_support::put(dir.path() / "id_ed25519-cert.pub", endpoint.certificate);
    kestrin::DevCert cert;
    cert.env_id = endpoint.env_id;
    cert.user = endpoint.user;
    cert.certificate = endpoint.certificate;
    cert.gateway_host = endpoint.gateway_host;
    cert.gateway_port = endpoint.gateway_port;
    cert.gateway_user = endpoint.gateway_user;
    config = (dir.path() / "ssh_config").string();
    testing_support::put(config, ssh::ssh_config(cert, folder));
  }
  std::string stock(const std::string& command) const { return "ssh -F '" + config + "' machine '" + command + "'"; }
};

Rig& rig() {
  static Rig* shared = new Rig();
  return *shared;
}

void BM_TerminalEcho(benchmark::State& state) {
  auto pane = kestrin::VtPane::create(80, 24);
  auto counter = std::make_shared<Counter>();
  auto terminal = kestrin::DevTerminal::open(rig().endpoint, pane, counter);
  const std::string start = "stty raw -echo; echo ready; exec cat\n";
  terminal->input({start.begin(), start.end()});
  if (!kestrin_test::eventually([&] { return pane->text().find("\nready") != std::string::npos; })) {
    state.SkipWithError("the machine's shell did not start");
    return;
  }
  const std::vector<std::uint8_t> key{'x'};
  for (auto _ : state) {
    const auto seen = counter->count();
    terminal->input(key);
    if (!counter->wait_past(seen)) {
      state.SkipWithError("no echo");
      break;
    }
  }
  terminal->stop();
  counter->wait_closed();
}
BENCHMARK(BM_TerminalEcho)->Unit(benchmark::kMicrosecond)->Iterations(300)->Repetitions(3)->ReportAggregatesOnly();

void BM_StockSshEcho(benchmark::State& state) {
  kestrin_test::ChildProcess ssh({"ssh", "-F", rig().config, "machine", "cat"});
  ssh.write("ready\n");
  if (!ssh.read_line(std::chrono::seconds(20))) {
    state.SkipWithError("the stock client did not connect");
    return;
  }
  for (auto _ : state) {
    ssh.write("x\n");
    if (!ssh.read_line(std::chrono::seconds(20))) {
      state.SkipWithError("no echo");
      break;
    }
  }
  ssh.close_stdin();
  ssh.finish(std::chrono::seconds(20));
}
BENCHMARK(BM_StockSshEcho)->Unit(benchmark::kMicrosecond)->Iterations(300)->Repetitions(3)->ReportAggregatesOnly();

void BM_TerminalOutput(benchmark::State& state) {
  auto pane = kestrin::VtPane::create(200, 50);
  const std::string line = "stty -echo; " + kOutputCommand + "; exit\n";
  for (auto _ : state) {
    auto counter = std::make_shared<Counter>();
    auto terminal = kestrin::DevTerminal::open(rig().endpoint, pane, counter);
    terminal->input({line.begin(), line.end()});
    if (!counter->wait_closed()) {
      state.SkipWithError("the terminal did not end");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kOutputBytes));
}
BENCHMARK(BM_TerminalOutput)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_StockSshOutput(benchmark::State& state) {
  const std::string command = rig().stock(kOutputCommand) + " > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("the stock client failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kOutputBytes));
}
BENCHMARK(BM_StockSshOutput)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The same bytes as the PTY delivers them, fed in the channel's chunks.
void BM_PaneFeedOutput(benchmark::State& state) {
  std::string bytes;
  bytes.reserve(kOutputBytes + kOutputBytes / 16);
  const std::string_view line = "0123456789abcdefghijklmnopqrstuvwxyz\n";
  for (std::size_t i = 0; i < kOutputBytes; ++i) {
    const char c = line[i % line.size()];
    if (c == '\n') bytes += '\r';
    bytes += c;
  }
  auto pane = kestrin::VtPane::create(200, 50);
  constexpr std::size_t kChunk = 32 * 1024;
  for (auto _ : state) {
    for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
      const std::size_t n = std::min(kChunk, bytes.size() - at);
      pane->feed_bytes({reinterpret_cast<const std::uint8_t*>(bytes.data()) + at, n}, false);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kOutputBytes));
}
BENCHMARK(BM_PaneFeedOutput)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
