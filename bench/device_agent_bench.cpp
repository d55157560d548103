// The device agent's file search over 100,000 never-matching files beside `find -iname` on the same tree, and
// the state file written with 0, 100 and 500 waiting frames of 1 KB and 64 KiB beside write_atomic of the same
// bytes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "kit/device-agent/device_agent.h"
#include "kit/device-agent/host.h"
#include "kit/device-agent/run_call.h"
#include "kit/files/write_atomic.h"

namespace {

namespace fs = std::filesystem;
namespace da = vesk::kit::device_agent;

// 100 folders of 1,000 empty files, made once.
const fs::path& search_tree() {
  // Built inside a static initialiser, so only the first call pays for the tree. Both callers ask
  // for it before their timed loop starts, which keeps the 100,000 file creations out of the
  // results. The process id in the name gives two concurrent runs separate trees.
  static const fs::path root = [] {
    fs::path dir = fs::temp_directory_path() / ("kestrin-bench-search-" + std::to_string(::getpid()));
    for (int d = 0; d < 100; ++d) {
      const fs::path folder = dir / ("folder" + std::to_string(d));
      fs::create_directories(folder);
      // Each descriptor is closed as soon as its empty file exists; holding them all would pass
      // the usual limit on open files.
      for (int f = 0; f < 1000; ++f) ::close(::creat((folder / ("file-" + std::to_string(f) + ".txt")).c_str(), 0600));
    }
    // std::atexit takes a plain function pointer, so the lambda can't capture `dir` and builds the
    // path again. Both expressions must stay the same, or the tree is left behind.
    std::atexit([] { fs::remove_all(fs::temp_directory_path() / ("kestrin-bench-search-" + std::to_string(::getpid()))); });
    return dir;
  }();
  return root;
}

void BM_SearchNeverMatching(benchmark::State& state) {
  const vesk::kit::device_caps::DenyPolicy deny("/home/nobody");
  const std::string root = search_tree().string();
  for (auto _ : state) benchmark::DoNotOptimize(da::search_folder(root, "zzqq", deny));
  // Items are tree entries: 100 folders of 1,000 files plus the 100 folders themselves make
  // 100,100.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 100'100);
}
void BM_FindInameSameTree(benchmark::State& state) {
  // The quotes keep the shell from expanding the pattern. Each iteration also pays for starting
  // that shell and `find`.
  const std::string command = "find " + search_tree().string() + " -iname '*zzqq*' > /dev/null";
  for (auto _ : state) benchmark::DoNotOptimize(std::system(command.c_str()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 100'100);
}
BENCHMARK(BM_SearchNeverMatching)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FindInameSameTree)->Unit(benchmark::kMillisecond)->Iterations(5);

class NoUi final : public vesk::kit::DeviceAgentUi {
 public:
  void show_prompt(std::string, vesk::kit::DevicePrompt) override {}
  void dismiss_prompt(std::string) override {}
  void kill_switch(bool) override {}
  void connection(bool) override {}
  void refusing_calls(bool) override {}
};
class NoPlatform final : public vesk::kit::DevicePlatform {
 public:
  std::string clipboard_read() override { return {}; }
  void clipboard_write(std::string) override {}
  void open_link(std::string) override {}
  std::vector<vesk::kit::DevicePermission> permission_health() override { return {}; }
};

struct PersistRig {
  PersistRig(int frames, std::size_t size) {
    // The name depends on the process id alone, so rigs made one after another reuse the folder.
    // The destructor must remove it, or the next argument pair would start with the last one's
    // files.
    dir = fs::temp_directory_path() / ("kestrin-bench-persist-" + std::to_string(::getpid()));
    agent = vesk::kit::DeviceAgent::create(
        vesk::kit::DeviceKey::generate(),
        vesk::kit::DeviceAgentConfig{"https://box.example", std::string(64, 'a'), std::string(64, 'b'), "Mac",
                                     "/home/ana", {}, "D", dir.string(), "1", "linux"},
        std::make_shared<NoPlatform>(), std::make_shared<NoUi>());
    for (int i = 0; i < frames; ++i) agent->host().send(std::string(size, 'x'));
  }
  ~PersistRig() { fs::remove_all(dir); }
  fs::path dir;
  vesk::kit::ffi::Ref<vesk::kit::DeviceAgent> agent;
};

void BM_Persist(benchmark::State& state) {
  // The arguments are frame count and bytes per frame: {500, 65536} queues 32,768,000 bytes of
  // payload before timing starts.
  PersistRig rig(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  for (auto _ : state) rig.agent->host().persist();
}
void BM_WriteAtomicOfTheSameBytes(benchmark::State& state) {
  PersistRig rig(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  const auto outbox = rig.agent->host().outbox();
  // The text is made once, ahead of the loop, so the loop times the file write alone.
  const std::string text =
      da::persisted_text(rig.agent->host().engine_state(), std::deque<std::string>(outbox.begin(), outbox.end()));
  const fs::path target = rig.dir / "baseline.json";
  for (auto _ : state) vesk::kit::write_atomic(target, text);
}
// Starts with `->` because it continues the BENCHMARK expression. Sharing one list gives both
// benchmarks the same cases, so their rows can be compared pair by pair.
#define PERSIST_ARGS ->Args({0, 1024})->Args({100, 1024})->Args({500, 1024})->Args({100, 65536})->Args({500, 65536})->Unit(benchmark::kMillisecond)
BENCHMARK(BM_Persist) PERSIST_ARGS;
BENCHMARK(BM_WriteAtomicOfTheSameBytes) PERSIST_ARGS;

}  // namespace
