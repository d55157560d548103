// Session store dispatch: a Tick and an unchanged 200-session Frame through the engine, with one listener
// building snapshots, at 1 and 8 threads, over an executor that drops effects; beside bare store::reduce.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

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

void BM_DispatchTick(benchmark::State& state) {
  auto engine = shared_engine();
  for (auto _ : state) engine->dispatch_at(2, Action::Tick{});
}
BENCHMARK(BM_DispatchTick)->Threads(1)->Threads(8)->UseRealTime();

void BM_DispatchUnchangedFrame(benchmark::State& state) {
  auto engine = shared_engine();
  const StateFrame frame = frame_of_200();
  for (auto _ : state) engine->dispatch_at(2, Action::Frame{frame});
}
BENCHMARK(BM_DispatchUnchangedFrame)->Threads(1)->Threads(8)->UseRealTime();

void BM_BareReduceUnchangedFrame(benchmark::State& state) {
  Model model;
  const StateFrame frame = frame_of_200();
  kestrin::store::reduce(model, {Action::Frame{frame}, 1});
  for (auto _ : state) benchmark::DoNotOptimize(kestrin::store::reduce(model, {Action::Frame{frame}, 2}));
}
BENCHMARK(BM_BareReduceUnchangedFrame);

}  // namespace
