// The canonical frame text against Python's json.dumps(sort_keys=True, separators=(",",":"), ensure_ascii=False).
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "kit/json/json.h"
#include "src/model/state_frame.h"
#include "tests/support/command_output.h"

namespace kestrin {
namespace {

TEST(CacheKeyOracle, ThousandRandomFramesMatchPython) {
  // The script prints two lines for each frame, the input JSON and then Python's canonical text of
  // it, so the loop below takes its lines in pairs.
  const std::string out =
      kestrin_test::command_output("python3 " KESTRIN_SOURCE_DIR "/tests/peers/frame_oracle.py 20260301 1000");
  size_t pos = 0, frames = 0;
  while (pos < out.size()) {
    const size_t a = out.find('\n', pos);
    const size_t b = out.find('\n', a + 1);
    // An expected line must end in its newline, so output cut off inside a pair stops the test
    // here instead of comparing half a frame.
    ASSERT_NE(b, std::string::npos);
    const std::string input = out.substr(pos, a - pos), expected = out.substr(a + 1, b - a - 1);
    pos = b + 1;
    ++frames;
    const auto frame = vesk::kit::json::from_text<StateFrame>(input);
    ASSERT_EQ(cache_key(frame), expected) << "frame " << frames << ": " << input;
    // Reading the canonical text back gives the same text.
    ASSERT_EQ(cache_key(vesk::kit::json::from_text<StateFrame>(expected)), expected);
  }
  // With no output at all the loop never runs and nothing is compared; this count turns that, or a
  // short run, into a failure.
  EXPECT_EQ(frames, 1000u);
}

}  // namespace
}  // namespace kestrin
