// The cost of crossing the boundary: a trivial call's round trip, and coding large values.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "kestrin_testing.h"
#include "kit/ffi/codec.h"
#include "tests/ffi/kit_probe.api.h"

using namespace vesk::kit;

namespace {

// The argument and result are plain scalars, so no buffer is made or freed and the time is close
// to that of the bare call.
void TrivialCall(benchmark::State& state) {
  KestrinCallStatus status{0, {0, 0, nullptr}};
  for (auto _ : state) benchmark::DoNotOptimize(kestrin_ffi_vesk_client_kit_fn_func_probe_echo_bool(1, &status));
}
BENCHMARK(TrivialCall);

void StringRoundTrip(benchmark::State& state) {
  KestrinCallStatus status{0, {0, 0, nullptr}};
  const std::string text(64, 'x');
  for (auto _ : state) {
    // Each pass needs a new argument buffer, since the export takes over the one it is handed; the
    // result belongs to the caller. Making the argument and freeing the result are both timed.
    KestrinBuffer out = kestrin_ffi_vesk_client_kit_fn_func_probe_echo_string(ffi::buffer_from_text(text), &status);
    ffi::free_buffer(out);
  }
}
BENCHMARK(StringRoundTrip);

std::vector<std::string> ten_thousand_strings() {
  std::vector<std::string> v;
  // Gives "string number 0" to "string number 9999", 15 to 18 bytes each.
  for (int i = 0; i < 10000; ++i) v.push_back("string number " + std::to_string(i));
  return v;
}

void EncodeSequenceOf10kStrings(benchmark::State& state) {
  const auto strings = ten_thousand_strings();
  // Encoding returns a buffer the caller must free; without this, each pass would leak one.
  for (auto _ : state) ffi::free_buffer(ffi::encode(strings));
}
BENCHMARK(EncodeSequenceOf10kStrings);

void DecodeSequenceOf10kStrings(benchmark::State& state) {
  KestrinBuffer encoded = ffi::encode(ten_thousand_strings());
  for (auto _ : state) {
    // Decoding reads through a pointer and length, so one buffer serves every pass and is freed
    // once after the loop. Destroying the decoded strings is timed too.
    benchmark::DoNotOptimize(ffi::decode<std::vector<std::string>>({encoded.data, encoded.length}));
  }
  ffi::free_buffer(encoded);
}
BENCHMARK(DecodeSequenceOf10kStrings);

// A record of a few hundred fields: 300 ProbeRecord values of ten fields each, as one sequence.
std::vector<probe::ProbeRecord> wide_record() {
  // 30 records of ten fields make 300 field values.
  std::vector<probe::ProbeRecord> fields(30);
  for (size_t i = 0; i < fields.size(); ++i) {
    // Values match members by position; only the third and fifth vary with i.
    fields[i] = {true, 1, i, 0.5f, "name " + std::to_string(i), {1, 2, 3}, {"a", "b"}, {{"k", 1}},
                 probe::ProbeColor::Green, std::nullopt};
  }
  return fields;
}

void EncodeWideRecord(benchmark::State& state) {
  const auto value = wide_record();
  for (auto _ : state) ffi::free_buffer(ffi::encode(value));
}
BENCHMARK(EncodeWideRecord);

void DecodeWideRecord(benchmark::State& state) {
  KestrinBuffer encoded = ffi::encode(wide_record());
  for (auto _ : state) benchmark::DoNotOptimize(ffi::decode<std::vector<probe::ProbeRecord>>({encoded.data, encoded.length}));
  ffi::free_buffer(encoded);
}
BENCHMARK(DecodeWideRecord);

}  // namespace
