// The deny policy over the 50,000 paths a file search may walk, beside one lstat per path of a real tree of the
// same shape; the hash of a "device.result" audit row beside SHA-256 of its preimage alone; a policy frame's
// legal roots at 80,000 beside 10,000 (its time per root stays within twice); and the state an agent carries
// after 1,600 made-up session names asked once each, beside a fresh agent's; a ping through the device agent
// after 1,600 made-up sessions sent it a consent request each, beside a fresh agent's; and the deny policy over
// the same paths under 100,000 legal roots taken from a policy, beside one root (within twice).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "kit/clock.h"
#include "kit/crypto/sha256.h"
#include "kit/device-agent/device_agent.h"
#include "kit/device-agent/host.h"
#include "kit/device-agent/signing.h"
#include "kit/device-caps/carrier.h"
#include "kit/device-caps/agent.h"
#include "kit/device-caps/audit.h"
#include "kit/device-caps/deny.h"
#include "kit/json/json.h"

namespace {

namespace dc = vesk::kit::device_caps;
constexpr int kFolders = 500;
constexpr int kFilesPerFolder = 100;  // 50,000 paths

std::vector<std::string> tree_paths(const std::string& root) {
  std::vector<std::string> paths;
  paths.reserve(kFolders * kFilesPerFolder);
  for (int d = 0; d < kFolders; ++d)
    for (int f = 0; f < kFilesPerFolder; ++f)
      paths.push_back(root + "/Projects/p" + std::to_string(d % 25) + "/src/module" + std::to_string(d) +
                      "/file-" + std::to_string(f) + (f % 7 ? ".txt" : ".Notes.md"));
  return paths;
}

void BM_DenyCheckPathOfATree(benchmark::State& state) {
  const dc::DenyPolicy policy("/Users/ana", dc::LegalRoots::make({"/Users/ana/Cases/"}));
  const auto paths = tree_paths("/Users/ana");
  for (auto _ : state)
    for (const auto& p : paths) benchmark::DoNotOptimize(policy.check_path(p));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * paths.size()));
}

// The policy an agent hands a file search, with `range(0)` legal roots: each path costs its depth, not the roots.
void BM_DenyCheckPathUnderManyLegalRoots(benchmark::State& state) {
  dc::AgentConfig config;
  config.home = "/Users/ana";
  for (int64_t i = 0; i < state.range(0); ++i) config.legal_roots.push_back("/Users/ana/Cases/C" + std::to_string(i));
  const dc::DenyPolicy policy = config.deny();
  const auto paths = tree_paths("/Users/ana");
  for (auto _ : state)
    for (const auto& p : paths) benchmark::DoNotOptimize(policy.check_path(p));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * paths.size()));
}

// A real tree of the same shape in a temporary folder, removed afterwards.
struct TempTree {
  std::string root;
  std::vector<std::string> paths;
  TempTree() {
    char pattern[] = "/tmp/kestrin-bench-XXXXXX";
    root = mkdtemp(pattern);
    paths = tree_paths(root);
    for (const auto& p : paths) {
      std::filesystem::create_directories(std::filesystem::path(p).parent_path());
      const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      if (fd >= 0) ::close(fd);
    }
  }
  ~TempTree() { std::filesystem::remove_all(root); }
};

void BM_LstatOfATree(benchmark::State& state) {
  const TempTree tree;
  struct stat st {};
  for (auto _ : state)
    for (const auto& p : tree.paths) benchmark::DoNotOptimize(::lstat(p.c_str(), &st));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * tree.paths.size()));
}

dc::Row result_row() {
  const dc::Label label{std::string(64, 'd'), "device.files.read", "/Users/ana/Documents/plan.txt", "work",
                        dc::Taint::device_data, std::string(64, 'a')};
  dc::Chain chain{std::string(64, 'c'), 41};
  return dc::audit::append(chain, 1767225600, "device", dc::AuditAction::result, label.subject,
                           {std::string(64, 'p'), "claude7", "t-1", label.acting_device, std::nullopt},
                           dc::audit::result_detail(label, 18231));
}

void BM_AuditHashOfAResultRow(benchmark::State& state) {
  const dc::Row row = result_row();
  for (auto _ : state)
    benchmark::DoNotOptimize(dc::audit::audit_hash(row.prev_hash, row.at, row.actor, row.action, row.subject, row.detail));
}

void BM_Sha256OfTheSamePreimage(benchmark::State& state) {
  const dc::Row row = result_row();
  const std::string preimage = row.prev_hash + "\n" + std::to_string(row.at) + "\n" + row.actor + "\n" + row.action +
                               "\n" + row.subject + "\n" + vesk::kit::json::dump(row.detail);
  for (auto _ : state) benchmark::DoNotOptimize(vesk::kit::crypto::sha256(preimage));
}

// One policy frame of `roots` distinct legal roots taken by a fresh engine; items are roots.
void BM_PolicyFrameLegalRoots(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  dc::frame::Policy policy;
  for (std::size_t i = 0; i < count; ++i) policy.legal_roots.push_back("/Users/ana/Cases/c" + std::to_string(i));
  const dc::Frame frame{1, policy};
  for (auto _ : state) {
    dc::Agent agent;
    agent.config.home = "/Users/ana";
    benchmark::DoNotOptimize(agent.on_frame(frame, 1767225600));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
}

// The gate's state after `sessions` made-up names asked once each an hour ago or more, written as the agent writes
// it after every frame; 0 is a fresh agent's.
void BM_GateStateAfterManySessions(benchmark::State& state) {
  dc::Agent agent;
  std::int64_t now = 1767225600;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    dc::Request request;
    request.request_id = "q" + std::to_string(i);
    request.session = "claude" + std::to_string(1000 + i);
    request.cap = "device.clipboard.read";
    request.res = dc::Resource::Clipboard{};
    if (agent.state.gate.admit(request, now) == dc::Admit::Show)
      (void)agent.state.gate.answer(request, dc::Choice::allow_once, now);
    now += 200;  // within a few hours of each other
  }
  dc::Request next;
  next.session = "claude1";
  next.cap = "device.clipboard.read";
  next.res = dc::Resource::Clipboard{};
  now += 3600;
  (void)agent.state.gate.admit(next, now);
  for (auto _ : state) benchmark::DoNotOptimize(vesk::kit::json::to_text(agent.state));
  state.counters["sessions_kept"] = static_cast<double>(agent.state.gate.sessions.size());
}

// The shell's side of a device agent that shows nothing and takes every frame.
class QuietUi final : public vesk::kit::DeviceAgentUi {
 public:
  void show_prompt(std::string, vesk::kit::DevicePrompt) override {}
  void dismiss_prompt(std::string) override {}
  void kill_switch(bool) override {}
  void connection(bool) override {}
  void refusing_calls(bool) override {}
};
class QuietPlatform final : public vesk::kit::DevicePlatform {
 public:
  std::string clipboard_read() override { return {}; }
  void clipboard_write(std::string) override {}
  void open_link(std::string) override {}
  std::vector<vesk::kit::DevicePermission> permission_health() override { return {}; }
};
class CountingSink final : public vesk::kit::FrameSink {
 public:
  bool send(std::string) override {
    ++sent;
    return true;
  }
  std::int64_t sent = 0;
};

// A ping through the device agent (the frame in, the pong to the sink) after `sessions` made-up session names each
// sent a consent request under the owner's grant; 0 is a fresh agent's.
void BM_PingAfterManySessions(benchmark::State& state) {
  namespace fs = std::filesystem;
  using vesk::kit::DeviceKey;
  char dir_template[] = "/tmp/kestrin-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(dir_template);
  const auto device = DeviceKey::from_hex(std::string(64, '1'));
  const auto person = DeviceKey::from_hex(std::string(64, '2'));
  const auto owner = DeviceKey::from_hex(std::string(64, '3'));
  const vesk::kit::DeviceAgentConfig config{"http://127.0.0.1:9", person->pubkey_hex(), owner->pubkey_hex(), "Mac",
                                            (dir / "home").string(), {}, "D", (dir / "state").string(), "1.0",
                                            "linux"};
  fs::create_directories(dir / "home");
  {
    auto agent = vesk::kit::DeviceAgent::create(device, config, std::make_shared<QuietPlatform>(),
                                                std::make_shared<QuietUi>());
    auto sink = std::make_shared<CountingSink>();
    agent->attach_sink(sink);
    const std::int64_t now = vesk::kit::now_ms() / 1000;
    const std::string grant = vesk::kit::device_agent::sign_with(
        *owner, 30078,
        {{"purpose", "vesk-grant"}, {"d", "grant:g-1"}, {"p", person->pubkey_hex()}, {"state", "active"},
         {"exp", std::to_string(now + 100000)}, {"cap", "device.request"}, {"cap", "device.family:clipboard"}},
        now - 100);
    for (std::int64_t i = 0; i < state.range(0); ++i) {
      dc::Request r;
      r.request_id = "q" + std::to_string(i);
      r.principal_hex = person->pubkey_hex();
      r.acting_device = device->pubkey_hex();
      r.acting_name = "Mac";
      r.session = "claude" + std::to_string(1000 + i);
      r.session_label = "Tidy notes";
      r.session_class = dc::SessionClass::owner_interactive;
      r.task = "t";
      r.why_source = dc::WhySource::task_title;
      r.why = "find the notes";
      r.cap = "device.clipboard.read";
      r.res = dc::Resource::Clipboard{};
      r.ceiling_event_json = grant;
      agent->on_frame(dc::Frame{1, dc::frame::ConsentRequest{r}}.to_json());
    }
    const std::string ping = R"({"v":1,"type":"ping","at":1})";
    for (auto _ : state) agent->on_frame(ping);
    const auto kept = agent->host().engine_state();
    state.counters["sessions_kept"] = static_cast<double>(kept.gate.sessions.size());
    state.counters["state_bytes"] =
        static_cast<double>(fs::file_size(dir / "state" / vesk::kit::device_agent::kStateFile));
  }
  fs::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_PingAfterManySessions)->Arg(0)->Arg(1600)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PolicyFrameLegalRoots)->Arg(10000)->Arg(80000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GateStateAfterManySessions)->Arg(0)->Arg(1600)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DenyCheckPathOfATree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DenyCheckPathUnderManyLegalRoots)->Arg(1)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LstatOfATree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AuditHashOfAResultRow)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Sha256OfTheSamePreimage)->Unit(benchmark::kMicrosecond);
