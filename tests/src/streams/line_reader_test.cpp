// The event stream's line reader and the chat stream's pure parts: the query of each connect and the data lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "src/streams/chat_stream.h"
#include "src/streams/line_reader.h"

namespace {

using kestrin::streams::chat_line_message;
using kestrin::streams::chat_query;
using kestrin::streams::LineReader;

// Checks the steps between raw bytes and chat messages with no server or thread: cutting a stream
// into lines, reading a data line as a message, and building the query of a connect. This helper
// feeds the pieces to a reader in order and collects the lines it reports. By default it then
// calls finish, which hands over a last line that had no newline. The query and data-line tests
// call their functions directly with tables of inputs.
std::vector<std::string> lines_of(LineReader& reader, const std::vector<std::string>& pieces, bool finish = true) {
  std::vector<std::string> out;
  auto take = [&](std::string_view line) {
    out.emplace_back(line);
    return true;
  };
  for (const auto& piece : pieces) reader.feed(piece, take);
  if (finish) reader.finish(take);
  return out;
}

TEST(LineReader, SplitsAcrossPiecesAndDropsCarriageReturns) {
  LineReader reader;
  // The cuts fall between "\r" and "\n" and inside words, so the reader has to carry state from
  // piece to piece. The empty line is kept, since "\n\n" produces one.
  EXPECT_EQ(lines_of(reader, {"data: a\r", "\nev", "ent: x\n\n: c", "omment\r\nlast"}),
            (std::vector<std::string>{"data: a", "event: x", "", ": comment", "last"}));
}

TEST(LineReader, SkipsALineOverTheCapAndGoesOn) {
  LineReader reader(8);
  // Exactly 8 bytes fits (also with a "\r" after it); 9 does not, however it arrives.
  EXPECT_EQ(lines_of(reader, {"12345678\n", "12345678\r\n", "123456789\n", "1234", "56789", "0\nok\n", "123456789"}),
            (std::vector<std::string>{"12345678", "12345678", "ok"}));
  // The last piece is 9 bytes with no newline: finish reports nothing for it, and nothing stays
  // buffered.
  EXPECT_EQ(reader.held(), 0u);
}

TEST(LineReader, AFalseAnswerStops) {
  LineReader reader;
  int calls = 0;
  // The callback answers true for "a" and false for "b", so "c" is not reported and feed itself
  // returns false.
  EXPECT_FALSE(reader.feed("a\nb\nc\n", [&](std::string_view) { return ++calls < 2; }));
  EXPECT_EQ(calls, 2);
}

TEST(ChatQuery, SinceFollowsTheCursorAndMargin) {
  using Pairs = vesk::kit::http::Pairs;
  // A cursor of 0 sends no since. Otherwise since is the cursor less the margin, but at least 1:
  // 10 - 30 would be -20 and becomes 1, and the maximum less itself would be 0 and also becomes 1.
  struct Case {
    std::optional<std::int64_t> generation;
    std::int64_t cursor, margin;
    Pairs want;
  } cases[] = {
      {std::nullopt, 0, 0, {{"session", "s 1"}}},
      {std::nullopt, 1'700'000'000, 0, {{"session", "s 1"}, {"since", "1700000000"}}},
      {std::nullopt, 1'700'000'000, 30, {{"session", "s 1"}, {"since", "1699999970"}}},
      {std::nullopt, 10, 30, {{"session", "s 1"}, {"since", "1"}}},
      {7, 0, 30, {{"session", "s 1"}, {"generation", "7"}}},
      {-3, 5, 0, {{"session", "s 1"}, {"generation", "-3"}, {"since", "5"}}},
      {std::nullopt, std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max(),
       {{"session", "s 1"}, {"since", "1"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chat_query("s 1", c.generation, c.cursor, c.margin), c.want) << c.cursor << " " << c.margin;
  }
}

TEST(ChatLine, OnlyDataLinesThatRead) {
  const std::string message = R"({"id":"m1","direction":"in","text":"hi","created_at":1700000000})";
  // Blanks after the colon are optional, and blanks around the JSON are ignored.
  for (const std::string& line : std::vector<std::string>{"data:" + message, "data:   " + message + "  ", "data: \t" + message}) {
    const auto m = chat_line_message(line);
    ASSERT_TRUE(m.has_value()) << line;
    EXPECT_EQ(m->id, "m1");
    EXPECT_EQ(m->created_at, 1700000000);
  }
  // The field name has to open the line, so a leading space rules it out, and "data: {}" is valid
  // JSON that lacks the message's fields.
  for (const std::string& line : std::vector<std::string>{"event: message", ": comment", "", "data: {}", "data: not json", "id: 4",
                                 " data: " + message}) {
    EXPECT_FALSE(chat_line_message(line).has_value()) << line;
  }
}

}  // namespace
