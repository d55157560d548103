// The session store's reducer on a tick and on a frame, beside the copy of the same
// model that the kit store makes on every dispatch.
#include <benchmark/benchmark.h>

#include <string>

#include "src/store/reduce.h"

namespace {

using kestrin::store::Model;
using kestrin::store::Stamped;

// Measures what one reducer call costs on a model of a given session count, for a tick and for a
// whole frame, next to a plain copy of such a model. Setup happens before each timed loop. The
// copy starts from a const model, while the reducer runs hand the same model object to every
// iteration.
kestrin::StateFrame frame_of(int sessions) {
  kestrin::StateFrame f;
  f.focus = "claude1";
  const char* prefixes[] = {"claude", "opencode", "heal-", "pasn-", "notes-"};
  for (int i = 0; i < sessions; ++i) {
    kestrin::SessionEntry e;
    // Prefixes repeat every five sessions, giving claude0, opencode1, heal-2, pasn-3, notes-4,
    // then claude5, so the two pane slots set in model_of name real sessions.
    e.name = prefixes[i % 5] + std::to_string(i);
    e.created = "2026-03-01T09:00:00Z";
    e.generation = i;
    f.sessions.push_back(e);
    f.labels[e.name] = "label";
    f.last_sent[e.name] = 1767225600000 + i;
  }
  return f;
}

Model model_of(int sessions) {
  Model m;
  m.frame = frame_of(sessions);
  m.prefs.show_heal_sessions = true;
  m.selected = "claude0";
  m.panes.slots = {{"claude0", false}, {"claude5", false}};
  m.panes.cursor = "claude5";
  // Runs last because the fields above are assigned directly, without going through the reducer.
  kestrin::store::recompute_visible(m);
  return m;
}

void BM_ModelCopy(benchmark::State& state) {
  const Model model = model_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Model copy = model;
    benchmark::DoNotOptimize(copy);
  }
}

void BM_ReduceTick(benchmark::State& state) {
  Model model = model_of(static_cast<int>(state.range(0)));
  int64_t now = 1767225600000;
  for (auto _ : state) {
    // The clock advances before use, so the first tick is stamped 1767225600001 and no two ticks
    // share a time.
    auto effects = kestrin::store::reduce(model, Stamped{kestrin::Action::Tick{}, ++now});
    benchmark::DoNotOptimize(effects);
  }
}

void BM_ReduceFrame(benchmark::State& state) {
  Model model = model_of(static_cast<int>(state.range(0)));
  // Built once with the same session count as the model, so its frame repeats what the model
  // already holds.
  const Stamped message{kestrin::Action::Frame{frame_of(static_cast<int>(state.range(0)))}, 1767225600000};
  for (auto _ : state) {
    auto effects = kestrin::store::reduce(model, message);
    benchmark::DoNotOptimize(effects);
  }
}

BENCHMARK(BM_ModelCopy)->Arg(200)->Arg(2000);
BENCHMARK(BM_ReduceTick)->Arg(200)->Arg(2000);
BENCHMARK(BM_ReduceFrame)->Arg(200)->Arg(2000);

}  // namespace
