// Carrier frames read and written beside the plain JSON parse of the same texts; a frame padded with 300,000
// unknown members beside an ordinary frame of the same size; the agent's state with 1,000 held consents and
// 200 gate sessions written and read, as the host does after every operation.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "kit/device-caps/agent.h"
#include "kit/device-caps/carrier.h"
#include "kit/json/json.h"

namespace {

namespace dc = vesk::kit::device_caps;
namespace json = vesk::kit::json;

// `ceiling_event_json` is JSON inside a JSON string, so writing this frame must escape its many
// quotes and reading must undo that, unlike the plain x's of the call result.
dc::Request consent_request() {
  dc::Request r;
  r.request_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  r.principal_hex = std::string(64, 'a');
  r.acting_device = std::string(64, 'd');
  r.acting_name = "Ana's Mac";
  r.session = "claude7";
  r.session_label = "Tidy the notes";
  r.session_class = dc::SessionClass::owner_interactive;
  r.task = "t-1";
  r.why_source = dc::WhySource::task_title;
  r.why = "Find the meeting notes from last week";
  r.cap = "device.files.search";
  r.res = dc::Resource::Folder{"/Users/ana/Documents", "notes"};
  // The grant as it travels: a whole signed event in a string.
  r.ceiling_event_json =
      R"({"id":")" + std::string(64, '1') + R"(","pubkey":")" + std::string(64, 'o') +
      R"(","created_at":1700000000,"kind":30078,"tags":[["purpose","vesk-grant"],["d","grant:g-1"],["p",")" +
      std::string(64, 'a') +
      R"("],["state","active"],["exp","1800000000"],["cap","device.request"],["cap","device.family:files"]],)"
      R"("content":"","sig":")" + std::string(128, '2') + R"("})";
  return r;
}

// The benchmarks pick a frame by its place here, with no bounds check, so the order and length
// must stay in step with DenseRange(0, 2) and the list of cases beside it.
std::vector<dc::Frame> frames() {
  const dc::Label label{std::string(64, 'd'), "device.files.read", "/Users/ana/Documents/a.txt", "D",
                        dc::Taint::device_data, std::string(64, 'e')};
  return {
      {1, dc::frame::Call{"k-1", "c-1", "device.files.search", dc::Resource::Folder{"/Users/ana/Documents", "q"},
                          "claude7", "t-1", false}},
      {1, dc::frame::CallResult{"k-1", label, 4096, std::string(4096, 'x'), std::nullopt, dc::Usage{1, 4096}}},
      {1, dc::frame::ConsentRequest{consent_request()}},
  };
}

void BM_FrameFromJson(benchmark::State& state) {
  const std::string text = frames()[static_cast<std::size_t>(state.range(0))].to_json();
  for (auto _ : state) benchmark::DoNotOptimize(dc::Frame::from_json(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
// The yardstick for BM_FrameFromJson: with the same argument both read the same text, so the gap
// between them is the price of a typed frame over a generic value.
void BM_JsonParseOfTheSameFrame(benchmark::State& state) {
  const std::string text = frames()[static_cast<std::size_t>(state.range(0))].to_json();
  for (auto _ : state) benchmark::DoNotOptimize(json::parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
void BM_FrameToJson(benchmark::State& state) {
  // A copy, not a reference: `frames()` returns a temporary that is gone after this line, and its
  // elements go with it.
  const dc::Frame frame = frames()[static_cast<std::size_t>(state.range(0))];
  for (auto _ : state) benchmark::DoNotOptimize(frame.to_json());
}
void BM_JsonDumpOfTheSameFrame(benchmark::State& state) {
  // Parsed once up front, so the loop times the writing alone. Neither write benchmark sets a byte
  // count; compare their times per iteration.
  const json::Value value = json::parse(frames()[static_cast<std::size_t>(state.range(0))].to_json());
  for (auto _ : state) benchmark::DoNotOptimize(json::dump(value));
}
// 0: call, 1: call_result, 2: consent_request with its grant.
BENCHMARK(BM_FrameFromJson)->DenseRange(0, 2);
BENCHMARK(BM_JsonParseOfTheSameFrame)->DenseRange(0, 2);
BENCHMARK(BM_FrameToJson)->DenseRange(0, 2);
BENCHMARK(BM_JsonDumpOfTheSameFrame)->DenseRange(0, 2);

constexpr std::size_t kFourMiB = 4u << 20;

// A ping whose 300,000 extra top-level members the reader must pass over.
std::string ping_with_unknown_members() {
  std::string text = R"({"v":1,"type":"ping","at":1)";
  // The count ends this loop, not the size. A member takes 6 characters plus its digits (7 for
  // u7), so all 300,000 come to 3,488,890; with the 27 before them and the closing brace the text
  // is 3,488,918 bytes, under the 4,194,304 of kFourMiB. With a higher count, the 20 bytes held
  // back leave room for the last member and the brace.
  for (int i = 0; text.size() < kFourMiB - 20 && i < 300'000; ++i) text += ",\"u" + std::to_string(i) + "\":1";
  text += "}";
  return text;
}
// A call_result of the same size whose bytes are its inline result.
std::string ordinary_frame_of(std::size_t size) {
  dc::frame::CallResult r{"k-1", {}, 0, std::string(), std::nullopt, {}};
  const std::string empty = dc::Frame{1, r}.to_json();
  // An x needs no escape, so each one adds a single byte to the frame measured above. A `size`
  // below that of the empty frame gives no padding, where the bare subtraction would wrap round to
  // a huge count.
  r.inline_result = std::string(size > empty.size() ? size - empty.size() : 0, 'x');
  return dc::Frame{1, r}.to_json();
}

void BM_FourMiBFrameOfUnknownMembers(benchmark::State& state) {
  const std::string text = ping_with_unknown_members();
  for (auto _ : state) benchmark::DoNotOptimize(dc::Frame::from_json(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
void BM_FourMiBOrdinaryFrame(benchmark::State& state) {
  // The size is taken from the ping itself, so both frames stay comparable if its loop changes.
  const std::string text = ordinary_frame_of(ping_with_unknown_members().size());
  for (auto _ : state) benchmark::DoNotOptimize(dc::Frame::from_json(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FourMiBFrameOfUnknownMembers)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FourMiBOrdinaryFrame)->Unit(benchmark::kMillisecond);

dc::AgentState large_state() {
  dc::AgentState s = dc::fresh_state();
  for (int i = 0; i < 1000; ++i) {
    dc::Consent c;
    c.consent_id = "c-" + std::to_string(i);
    c.principal_hex = std::string(64, 'a');
    c.device_hex = std::string(64, 'd');
    c.ceiling = "g-1";
    // Five consents share each session: c-0, c-200, c-400, c-600 and c-800 belong to claude0. The
    // names end at claude199, the same 200 the gate sessions below use.
    c.session = "claude" + std::to_string(i % 200);
    c.task = "t-" + std::to_string(i);
    c.cap = "device.files.read";
    c.tier = dc::Tier::R1;
    c.res = dc::Resource::File{"/Users/ana/Documents/file-" + std::to_string(i) + ".txt"};
    c.scope = dc::Scope::task;
    c.max_calls = 20;
    c.max_bytes = 1 << 20;
    c.created_at = 1'700'000'000;
    c.expires_at = 1'700'003'600;
    c.signer_hex = c.device_hex;
    // With 600 characters in each of the 1,000 entries, this string alone makes up 600,000
    // characters of the state.
    s.held.push_back(dc::Held{c, std::string(600, 'e'), dc::SessionClass::owner_chat, dc::Usage{3, 4096}, false, 0});
  }
  for (int i = 0; i < 200; ++i) {
    dc::SessionState session;
    session.shown = {1'700'000'000, 1'700'000'100};
    session.refused_keys = {dc::RefusedKey{std::string(64, 'f'), 1'700'000'050}};
    session.refusals_in_row = 1;
    s.gate.sessions.emplace("claude" + std::to_string(i), session);
  }
  return s;
}

void BM_AgentStateWrite(benchmark::State& state) {
  const dc::AgentState s = large_state();
  for (auto _ : state) benchmark::DoNotOptimize(json::to_text(s));
}
void BM_AgentStateRead(benchmark::State& state) {
  // The input comes from the writer, so a change to the written form changes what is read here
  // too.
  const std::string text = json::to_text(large_state());
  for (auto _ : state) benchmark::DoNotOptimize(json::from_text<dc::AgentState>(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_AgentStateWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AgentStateRead)->Unit(benchmark::kMillisecond);

}  // namespace
