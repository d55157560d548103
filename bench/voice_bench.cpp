// waveform_peaks over ten minutes of 48 kHz mono (28,800,000 samples) into 200 buckets, beside a plain loop that
// finds the largest magnitude of the same samples: the peaks should cost at most about 1.5 times the bare scan.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "src/app/voice/waveform.h"

namespace {

const std::vector<float>& ten_minutes() {
  static const std::vector<float> samples = [] {
    std::vector<float> out(28'800'000);
    std::uint32_t state = 12345;
    for (float& s : out) {
      state = state * 1664525u + 1013904223u;
      s = static_cast<float>(static_cast<std::int32_t>(state)) / 2147483648.0f;
    }
    return out;
  }();
  return samples;
}

void BM_WaveformPeaksTenMinutes(benchmark::State& state) {
  const auto& samples = ten_minutes();
  for (auto _ : state) {
    auto peaks = kestrin::app::voice::waveform_peaks(samples, 200);
    benchmark::DoNotOptimize(peaks);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(samples.size()));
}
BENCHMARK(BM_WaveformPeaksTenMinutes)->Unit(benchmark::kMillisecond);

void BM_LargestMagnitudeLoopTenMinutes(benchmark::State& state) {
  const auto& samples = ten_minutes();
  for (auto _ : state) {
    float largest = 0.0f;
    for (float s : samples) largest = std::max(largest, std::fabs(s));
    benchmark::DoNotOptimize(largest);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(samples.size()));
}
BENCHMARK(BM_LargestMagnitudeLoopTenMinutes)->Unit(benchmark::kMillisecond);

}  // namespace
