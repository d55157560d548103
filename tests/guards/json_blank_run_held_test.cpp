// JSON texts with long runs of blanks (tabs, line feeds, carriage returns) between, before and after their tokens,
// read in full or failing after the run. nlohmann's lexer keeps the raw bytes of everything read since the last
// string or number, and a parse error's message quotes them, eight bytes for each control byte; the reader masks
// those bytes as it reads on and takes the message without the excerpt, so that a reading holds within the 40 bytes
// per byte read that any reading may hold, and the message stays the short, excerpt-free one.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "kit/json/value.h"
#include "kit/kit_error.h"
#include "tests/guards/allocation_count.h"

namespace {

constexpr std::size_t kRun = 256 * 1024;
constexpr std::size_t kHeldPerByte = 40;

TEST(JsonBlankRunHeld, AFailureAfterALongBlankRunHoldsWithinFortyBytesAByte) {
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {std::string(kRun, '\n'),
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 262145, "
       "column 1"},
      {"[" + std::string(kRun, '\t') + "x",
       "syntax error while parsing value - invalid literal at line 1, column 262146"},
      {"[" + std::string(kRun, '\r') + "1e999]", "number overflow at line 1, column 262150"},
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
    EXPECT_LE(most, kHeldPerByte * c.text.size()) << most / c.text.size() << " bytes a byte";
  }
}

TEST(JsonBlankRunHeld, BlankRunsAroundValuesHoldWithinFortyBytesAByte) {
  const std::string tabs(kRun, '\t');
  const std::string feeds(kRun, '\n');
  const struct {
    const char* shape;
    std::string text;
  } cases[] = {
      {"tabs alone", tabs},
      {"line feeds alone", feeds},
      {"tabs before a value", tabs + "1"},
      {"line feeds before a value", feeds + "1"},
      {"tabs in a list", "[" + tabs + "]"},
      {"line feeds in a list", "[" + feeds + "]"},
      {"tabs in an object", "{" + tabs + "}"},
      {"tabs between items", "[1," + tabs + "2]"},
      {"tabs after a key", "{\"a\":" + tabs + "1}"},
      {"line feeds before a bad literal", "[" + feeds + "x"},
      {"tabs before a number too large", "[" + tabs + "1e999]"},
      {"tabs before trailing characters", tabs + "1" + tabs + "x"},
      {"tabs after a string", "\"a\"" + tabs + "x"},
      {"tabs past the depth limit", "[" + std::string(kRun / 2, '[') + tabs + "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shape);
    kestrin_test::mark_held_bytes_on_this_thread();
    try {
      vesk::kit::json::parse(c.text);
    } catch (const vesk::kit::KitError&) {
    }
    const std::size_t most = kestrin_test::most_held_bytes_since_mark();
    EXPECT_LE(most, kHeldPerByte * c.text.size()) << most / c.text.size() << " bytes a byte";
  }
}

}  // namespace
