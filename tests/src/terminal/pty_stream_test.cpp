/*
 * Feeds a StreamState hand-written JSON frames and checks the step it returns for each. A state
 * starts out of sync, comes into sync on a well-formed frame whose reset is the boolean true, and
 * then takes only the number after the last one. A gap drops the sync, and later frames are
 * ignored until another reset, so the outcome depends on the frames before it and each test builds
 * its own state. The final test covers the other direction, where input_frames cuts bytes into
 * base64 frames that must join back unchanged.
 */
#include "src/terminal/pty_stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kit/crypto/base64.h"
#include "kit/json/json.h"

namespace kestrin::pty_stream {
namespace {

namespace json = vesk::kit::json;
using Kind = StreamStep::Kind;

// Gives failures a readable word. Callers wrap one side in std::string so that characters are
// compared, not two pointers.
const char* name(Kind k) {
  switch (k) {
    case Kind::Reset: return "Reset";
    case Kind::Next: return "Next";
    case Kind::Gap: return "Gap";
    case Kind::Ignore: return "Ignore";
  }
  return "?";
}

// "hi" in base64.
json::Value frame(const std::string& members) { return json::parse("{\"type\":\"pty\"," + members + "}"); }

struct Row {
  const char* members;
  Kind expected;
};

// Runs the frames in order on one state; reports every row that differs.
void run_table(StreamState& state, const std::vector<Row>& rows) {
  // All rows share one state, so one wrong step can make the rows after it differ too; start from
  // the first one reported.
  for (size_t i = 0; i < rows.size(); ++i) {
    const StreamStep step = state.on_frame(frame(rows[i].members));
    EXPECT_EQ(name(step.kind), std::string(name(rows[i].expected))) << "row " << i << ": " << rows[i].members;
  }
}

TEST(StreamState, SequenceTable) {
  StreamState state;
  // Reset at 5 makes 6 due, then 7, then 8. Frame 9 comes in place of 8 and drops the sync, so 10
  // is ignored although it follows 9. The last row shows that a reset may go back to a lower
  // number.
  run_table(state, {
                       {R"("seq":5,"data":"aGk=")", Kind::Ignore},
                       {R"("seq":5,"data":"aGk=","reset":true)", Kind::Reset},
                       {R"("seq":6,"data":"aGk=")", Kind::Next},
                       {R"("seq":7,"data":"aGk=")", Kind::Next},
                       {R"("seq":9,"data":"aGk=")", Kind::Gap},
                       {R"("seq":10,"data":"aGk=")", Kind::Ignore},
                       {R"("seq":3,"data":"aGk=","reset":true)", Kind::Reset},
                   });
  EXPECT_TRUE(state.in_sync());
  EXPECT_EQ(state.next_seq(), 4u);
}

TEST(StreamState, StepsCarryTheDecodedBytes) {
  StreamState state;
  const StreamStep reset = state.on_frame(frame(R"("seq":0,"data":"aGk=","reset":true)"));
  EXPECT_EQ(reset, (StreamStep{Kind::Reset, {'h', 'i'}}));
  // Empty data is valid and yields no bytes, and an extra member does not spoil the frame.
  const StreamStep next = state.on_frame(frame(R"("seq":1,"data":"","extra":[1])"));
  EXPECT_EQ(next, (StreamStep{Kind::Next, {}}));
}

TEST(StreamState, ResetGivenAsAStringIsNotAReset) {
  StreamState state;
  EXPECT_EQ(state.on_frame(frame(R"("seq":1,"data":"aGk=","reset":"true")")).kind, Kind::Ignore);
  EXPECT_FALSE(state.in_sync());
}

// Each bad frame, while in sync, is a gap; while out of sync it is ignored.
TEST(StreamState, MalformedFramesAreGapsInSyncAndIgnoredOutOfSync) {
  // Where the defect is in data, seq is 1, the number due after the reset at 0, so the gap comes
  // from the data alone. In "aGl=" the l is 37, binary 100101, and its last two bits belong to no
  // byte; k is 36 and leaves them zero.
  const std::vector<std::string> bad = {
      R"("seq":1)",                    // no data
      R"("data":"aGk=")",              // no seq
      R"("seq":-1,"data":"aGk=")",     // negative
      R"("seq":1.5,"data":"aGk=")",    // not an integer
      R"("seq":1.0,"data":"aGk=")",    // a float token
      R"("seq":"1","data":"aGk=")",    // a string
      R"("seq":1,"data":"aGk")",       // padding missing
      R"("seq":1,"data":"aGk==")",     // padding wrong
      R"("seq":1,"data":"aG=k")",      // padding inside
      R"("seq":1,"data":"aGl=")",      // non-zero trailing bits
      R"("seq":1,"data":5)",           // not a string
      R"("seq":1,"data":null)",
  };
  for (const std::string& members : bad) {
    StreamState state;
    ASSERT_EQ(state.on_frame(frame(R"("seq":0,"data":"","reset":true)")).kind, Kind::Reset);
    EXPECT_EQ(name(state.on_frame(frame(members)).kind), std::string("Gap")) << members;
    EXPECT_FALSE(state.in_sync()) << members;
    // The first try already dropped the sync, so the same frame now counts as out of sync and not
    // as a second gap.
    EXPECT_EQ(name(state.on_frame(frame(members)).kind), std::string("Ignore")) << members;
    // As a reset frame it is refused too.
    StreamState fresh;
    EXPECT_EQ(name(fresh.on_frame(frame(members + R"(,"reset":true)")).kind), std::string("Ignore")) << members;
  }
}

TEST(StreamState, AskDropsTheSyncAndWritesItsMembersInOrder) {
  StreamState state;
  state.cols = 120;
  state.rows = 40;
  state.snapshots = false;
  state.on_frame(frame(R"("seq":1,"data":"","reset":true)"));
  EXPECT_EQ(json::dump(state.ask()), R"({"cols":120,"rows":40,"snapshots":false,"type":"stream"})");
  // Frame 2 would have been Next after the reset at 1; only the call to ask() makes it ignored.
  EXPECT_EQ(state.on_frame(frame(R"("seq":2,"data":"aGk=")")).kind, Kind::Ignore);
}

TEST(StreamState, TheLastSequenceNumberHasNoSuccessor) {
  StreamState state;
  // This is 2^64 - 1. Adding one in 64 bits would wrap to 0, and the frame below would then pass
  // as Next.
  EXPECT_EQ(state.on_frame(frame(R"("seq":18446744073709551615,"data":"","reset":true)")).kind, Kind::Reset);
  EXPECT_EQ(state.on_frame(frame(R"("seq":0,"data":"")")).kind, Kind::Gap);
  // One below the top still advances normally to the top.
  StreamState below;
  below.on_frame(frame(R"("seq":18446744073709551614,"data":"","reset":true)"));
  EXPECT_EQ(below.on_frame(frame(R"("seq":18446744073709551615,"data":"")")).kind, Kind::Next);
  EXPECT_EQ(below.on_frame(frame(R"("seq":18446744073709551615,"data":"")")).kind, Kind::Gap);
}

TEST(InputFrames, SplitsIntoChunksInOrder) {
  std::vector<std::uint8_t> input(40000);
  // 7 is odd, so the low byte of i * 7 runs through all 256 values and base64 is tried on each of
  // them.
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::uint8_t>(i * 7);
  const auto frames = input_frames(input, kInputChunk);
  ASSERT_EQ(frames.size(), 3u);
  // 40000 - 2 x 16384 = 7232 bytes are left for the last chunk.
  const size_t sizes[] = {16384, 16384, 7232};
  std::vector<std::uint8_t> joined;
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_EQ(*frames[i].find("type")->if_string(), "tinput");
    const auto bytes = vesk::kit::base64::decode(*frames[i].find("data")->if_string());
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), sizes[i]);
    joined.insert(joined.end(), bytes->begin(), bytes->end());
  }
  EXPECT_EQ(joined, input);
  EXPECT_EQ(json::dump(input_frames(std::vector<std::uint8_t>{'l', 's', '\r'}, kInputChunk).at(0)),
            R"({"data":"bHMN","type":"tinput"})");
  EXPECT_TRUE(input_frames({}, kInputChunk).empty());
  // Input of exactly one chunk must not add an empty second frame.
  EXPECT_EQ(input_frames(std::vector<std::uint8_t>(16384), kInputChunk).size(), 1u);
}

}  // namespace
}  // namespace kestrin::pty_stream
