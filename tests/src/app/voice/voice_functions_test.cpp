// The two pure functions every shell's voice screens call: the waveform's peaks and the microphone level.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "src/app/voice/recorder.h"
#include "src/app/voice/waveform.h"

namespace {

using kestrin::app::voice::mic_level_smooth;
using kestrin::app::voice::waveform_peaks;

// Checks two pure float functions against small tables and against longer random input worked out
// independently. The generators have fixed seeds, so a failure can be repeated. The bits_of helper
// exposes the raw bits of a float, which makes a comparison stricter than ==, since it also tells
// 0.0 from -0.0.
std::uint32_t bits_of(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

TEST(WaveformPeaksTest, PeaksPerBucketNormalisedAboveTheQuietTop) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Row {
    const char* name;
    std::vector<float> samples;
    std::uint32_t buckets;
    std::optional<std::vector<float>> peaks;
  };
  // A bucket holds samples / buckets samples, rounded down but at least one, and its peak is the
  // largest magnitude. Peaks are divided by the top one only if that is above 0.02. For 0.5, -1,
  // 0.25, 0.1 in two buckets the peaks are 1 and 0.25. Three samples in five buckets fill three
  // and leave two at 0.
  const Row rows[] = {
      {"no samples", {}, 4, std::nullopt},
      {"no buckets", {0.5f}, 0, std::nullopt},
      {"two buckets", {0.5f, -1.0f, 0.25f, 0.1f}, 2, std::vector<float>{1.0f, 0.25f}},
      // Buckets of three: 0-2, 3-5, 6-8; the tenth sample counts nowhere.
      {"ten in three",
       {0.1f, 0.2f, -0.4f, 0.05f, 0.0f, 0.2f, 0.1f, 0.1f, 0.1f, 1.0f},
       3,
       std::vector<float>{1.0f, 0.5f, 0.25f}},
      {"three in five", {0.5f, -0.25f, 0.125f}, 5, std::vector<float>{1.0f, 0.5f, 0.25f, 0.0f, 0.0f}},
      {"near silence stays as it is", {0.01f, -0.01f, 0.01f, -0.01f}, 2, std::vector<float>{0.01f, 0.01f}},
      {"a top of exactly 0.02 is not normalised", {0.02f, 0.01f}, 2, std::vector<float>{0.02f, 0.01f}},
      {"a NaN is passed over", {nan, 0.5f, nan, nan, -0.25f, nan}, 2, std::vector<float>{1.0f, 0.5f}},
      {"a bucket of NaN keeps 0", {nan, 0.5f}, 2, std::vector<float>{0.0f, 1.0f}},
      {"one bucket", {-0.3f, 0.6f, 0.1f}, 1, std::vector<float>{1.0f}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(waveform_peaks(row.samples, row.buckets), row.peaks) << row.name;
  }
}

TEST(WaveformPeaksTest, ManySamplesMatchTheRuleBucketByBucket) {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> level(-1.0f, 1.0f);
  // 100003 / 200 is 500 with 3 left over, so the last three samples belong to no bucket. The loop
  // below stops at 200 * 500 for the same reason.
  std::vector<float> samples(100'003);
  // Halving keeps the top at about 0.5 or less, so a result that was never normalised would stand
  // out.
  for (float& s : samples) s = level(random) * 0.5f;
  const auto peaks = waveform_peaks(samples, 200);
  ASSERT_TRUE(peaks);
  ASSERT_EQ(peaks->size(), 200u);
  std::vector<float> expected(200, 0.0f);
  for (std::size_t i = 0; i < 200 * 500; ++i) expected[i / 500] = std::max(expected[i / 500], std::fabs(samples[i]));
  const float top = *std::max_element(expected.begin(), expected.end());
  // Exact equality holds only if the function divides by the top as well; multiplying by a
  // reciprocal could round differently.
  for (std::size_t b = 0; b < 200; ++b) EXPECT_EQ((*peaks)[b], expected[b] / top) << b;
}

TEST(MicLevelSmoothTest, TwoProductsAndOneSumInFloats) {
  // The new level is 0.6 of the previous one plus 0.4 of the target, so each input is first
  // checked with the other at zero.
  EXPECT_EQ(mic_level_smooth(0.0f, 1.0f), 0.4f);
  EXPECT_EQ(mic_level_smooth(1.0f, 0.0f), 0.6f);
  EXPECT_GT(mic_level_smooth(1.0f, 3.0f), 1.0f);  // not clamped

  std::mt19937 random(11);
  std::uniform_real_distribution<float> any(-4.0f, 4.0f);
  for (int i = 0; i < 10'000; ++i) {
    const float previous = any(random);
    const float target = any(random);
    // Each step stored on its own, so no fused multiply-add can join them here either.
    volatile float kept = previous * 0.6f;
    volatile float heard = target * 0.4f;
    volatile float sum = kept + heard;
    ASSERT_EQ(bits_of(mic_level_smooth(previous, target)), bits_of(sum)) << previous << " " << target;
  }

  // Each tick leaves 0.6 of the gap: 0.8, 0.48, 0.288 and so on, down to about 0.00003 after 20
  // ticks. The starting last_gap of 1 lies above the first measured gap, so the first comparison
  // holds.
  float level = 0.0f;
  float last_gap = 1.0f;
  for (int tick = 0; tick < 20; ++tick) {
    level = mic_level_smooth(level, 0.8f);
    const float gap = std::fabs(0.8f - level);
    // Equality is allowed because rounding can stop the level from moving once it is very close to
    // the target.
    EXPECT_LE(gap, last_gap);
    last_gap = gap;
  }
  EXPECT_LT(last_gap, 0.001f);
}

}  // namespace
