// A recording's waveform: the peaks every shell draws. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace kestrin::app::voice {

// The largest magnitude in each of `buckets` runs of floor(n / buckets) samples (at least 1), NaN passed over,
// divided by the largest peak when that is above 0.02; none for no samples or 0 buckets. Samples past the last
// whole run count nowhere; buckets past the last sample stay 0.
std::optional<std::vector<float>> waveform_peaks(const std::vector<float>& samples, std::uint32_t buckets);

}  // namespace kestrin::app::voice
