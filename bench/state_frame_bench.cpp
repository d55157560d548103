// Reading a state frame and writing its canonical text, against nlohmann's own parse and dump of the same text.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "kit/json/json.h"
#include "src/model/session_prefs.h"
#include "src/model/state_frame.h"

namespace {

// Times two JSON jobs, each beside nlohmann on the same input text: a state frame read and turned
// into its cache key, and a small prefs record read out of an object full of members it does not
// know. The text builders run before the timed loops, so an iteration pays for reading and, in the
// frame pair, for writing back, but not for making the input. All four report throughput as input
// bytes times iterations, which lets the two sides of a pair be compared directly.
std::string frame_text(int sessions) {
  kestrin::StateFrame f;
  f.ts = 1767225600000;
  f.focus = "claude1";
  f.default_model = "opus";
  for (int i = 0; i < sessions; ++i) {
    const std::string name = "claude" + std::to_string(i);
    kestrin::SessionEntry e;
    e.name = name;
    e.created = "2026-03-01T09:00:00Z";
    // Only multiples of three take the else branch: sessions 0, 3 and 6 get "OC", while 1, 2, 4
    // and 5 get "CL".
    e.harness = i % 3 ? "CL" : "OC";
    e.is_corrl = i % 2;
    e.attach_cmd = "tmux attach -t " + name;
    e.origin = "orik-inbox";
    e.generation = 1000 + i;
    f.sessions.push_back(e);
    // The quotes must be escaped in JSON and the dash is three UTF-8 bytes, so labels exercise
    // more than plain ASCII copying.
    f.labels[name] = "Label \"" + std::to_string(i) + "\" \xE2\x80\x94 docs/notes";
    f.activity[name] = "working";
    f.last_sent[name] = 1767225600000 + i;
    f.models[name] = "sonnet";
    f.task_sessions.push_back({"t" + std::to_string(i), "heal", name, std::nullopt});
    // One session in ten carries a question: 200 sessions give 20, at 0, 10 and so on up to 190.
    if (i % 10 == 0) {
      kestrin::PendingQuestion q;
      q.id = "q" + std::to_string(i);
      q.input.questions.push_back({"Which one?", "Pick", {{"A", "first", ""}, {"B", "second", "/b.png"}}, false});
      f.questions[name] = q;
    }
  }
  return vesk::kit::json::to_text(f);
}

void BM_ReadAndCacheKey(benchmark::State& state) {
  const std::string text = frame_text(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // The frame lives inside the loop body, so destroying it is timed along with the read and the
    // key.
    auto frame = vesk::kit::json::from_text<kestrin::StateFrame>(text);
    benchmark::DoNotOptimize(kestrin::cache_key(frame));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_NlohmannParseAndDump(benchmark::State& state) {
  const std::string text = frame_text(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text).dump());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_ReadAndCacheKey)->Arg(200)->Arg(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NlohmannParseAndDump)->Arg(200)->Arg(2000)->Unit(benchmark::kMicrosecond);

// A record object that holds many members the record does not know: each is checked for a repeat.
std::string unknown_members_text(int count) {
  // Each generated member ends with a comma, which stays valid because the two known members
  // always follow, even when count is 0. Coming last, they are reached only after the unknown
  // ones.
  std::string text = "{";
  for (int i = 0; i < count; ++i) text += "\"member" + std::to_string(i) + "\":\"value\",";
  return text + R"("showHealSessions":true,"showIntelSessions":false})";
}

void BM_ReadUnknownMembers(benchmark::State& state) {
  const std::string text = unknown_members_text(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(vesk::kit::json::from_text<kestrin::SessionPrefs>(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_NlohmannParseUnknownMembers(benchmark::State& state) {
  const std::string text = unknown_members_text(static_cast<int>(state.range(0)));
  // No dump here, unlike the frame baseline, because the benchmark it is paired with only reads.
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_ReadUnknownMembers)->Arg(40000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParseUnknownMembers)->Arg(40000)->Unit(benchmark::kMillisecond);

}  // namespace
