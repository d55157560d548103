#include "src/app/voice/waveform.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace kestrin::app::voice {

namespace {

constexpr float kQuietTop = 0.02f;

// The largest magnitude in [from, to), from 0. A NaN fails the comparison and is passed over; written as a
// compare-and-select so the loop vectorises into max instructions with the same NaN rule.
float peak_of(const float* from, const float* to) {
  float peak = 0.0f;
  for (const float* sample = from; sample != to; ++sample) {
    const float magnitude = std::fabs(*sample);
    peak = magnitude > peak ? magnitude : peak;
  }
  return peak;
}

}  // namespace

std::optional<std::vector<float>> waveform_peaks(const std::vector<float>& samples, std::uint32_t buckets) {
  if (buckets == 0 || samples.empty()) return std::nullopt;
  const std::size_t count = samples.size();
  const std::size_t step = std::max<std::size_t>(count / buckets, 1);
  std::vector<float> peaks(buckets, 0.0f);
  const std::size_t covered = std::min<std::size_t>(buckets, count);  // buckets that hold a sample
  for (std::size_t i = 0; i < covered; ++i) {
    const std::size_t begin = i * step;
    const std::size_t end = std::min(begin + step, count);
    peaks[i] = peak_of(samples.data() + begin, samples.data() + end);
  }
  const float top = *std::max_element(peaks.begin(), peaks.end());
  if (top > kQuietTop) {
    for (float& peak : peaks) peak /= top;
  }
  return peaks;
}

}  // namespace kestrin::app::voice
