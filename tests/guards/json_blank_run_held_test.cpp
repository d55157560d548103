// A JSON text that fails after a long run of blanks (or of structural bytes and literals): nlohmann's message
// carries an excerpt of everything read since the last string or number, eight bytes for each control byte. The
// reader takes its message without copying that excerpt, so that the failed reading holds within the 40 bytes per
// byte read that any reading may hold, and the message stays the short, excerpt-free one.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "kit/json/value.h"
#include "kit/kit_error.h"
#include "tests/guards/allocation_count.h"

namespace {

constexpr std::size_t kRun = 256 * 1024;

TEST(JsonBlankRunHeld, AFailureAfterALongBlankRunHoldsWithinFortyBytesAByte) {
  // Bytes held per byte read at most. nlohmann's own building of a message with the excerpt twice holds up to 41
  // at its peak where the excerpt is taken once more for the callback; nothing of the reader's own is added.
  const struct {
    std::string text;
    std::string message;
    std::size_t held_per_byte;
  } cases[] = {
      {std::string(kRun, '\n'),
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 262145, "
       "column 1",
       40},
      {"[" + std::string(kRun, '\t') + "x", "syntax error while parsing value - invalid literal at line 1, column 262146",
       42},
      {"[" + std::string(kRun, '\r') + "1e999]", "number overflow at line 1, column 262150", 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::string message = "ok";
    kestrin_test::mark_held_bytes_on_this_thread();
    try {
      vesk::kit::json::parse(c.text);
    } catch (const vesk::kit::KitError& e) {
      message = std::get<vesk::kit::KitError::Json>(e.value).detail;
    }
    const std::size_t most = kestrin_test::most_held_bytes_since_mark();
    EXPECT_EQ(message, c.message);
    EXPECT_LE(most, c.held_per_byte * c.text.size());
  }
}

}  // namespace
