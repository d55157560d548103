#include "kit/text/regex_shape.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using vesk::kit::regex::paths_per_start;

// The ways one place can be tried, for the shapes that have a bound, and none for every shape whose tries grow
// with the subject or that is not read.
TEST(RegexShape, WaysPerPlace) {
  const struct {
    const char* pattern;
    std::optional<std::uint64_t> ways;
  } rows[] = {
      {R"(zizizirirav://agenda/(today|week|month|upcoming)(?:/(\d{4}-\d{2}-\d{2}))?)", 8},
      {"abc", 1},
      {"a|b|c", 3},
      {"a?b??", 4},
      {"a{2,5}", 4},
      {"a{3}b{0,1}", 2},
      {"(a|b)?", 4},
      {"(?:x(a|b))?(c|d|e)", 12},
      {"(?<=[a-c])x(?!y|z)", 2},
      {"(?i)v[e\u00e9]sk\\b|\\x{2192}\\p{Lu}{1,3}", 6},
      {"[+*?{(|]", 1},              // inside a class these are characters
      {"[]a]|[^]a]|[[:alpha:]+]", 3},
      {"[\\d{]x}", 1},              // the brace after \d in a class opens nothing
      {"\\*\\+\\?\\{\\(", 1},
      {"\\x{41}\\x41\\pL\\p{Lu}", 1},
      {"a*", std::nullopt},
      {"a+", std::nullopt},
      {"a{2,}", std::nullopt},
      {"a{1000}", std::nullopt},    // counts of four digits
      {"a??+", std::nullopt},       // possessive
      {"(ab){2}", std::nullopt},    // a group's choices repeated
      {"(a)\\1", std::nullopt},     // back-reference
      {"(?x)a b", std::nullopt},    // extended syntax
      {"(*NO_JIT)a", std::nullopt},
      {"(?<name>a)", std::nullopt},
      {"(?>a)", std::nullopt},
      {"(?R)", std::nullopt},
      {"\\Qa*\\E", std::nullopt},
      {"[\\Q]\\E]", std::nullopt},
      {"\\X", std::nullopt},
      {"\\R", std::nullopt},
      {"x{", std::nullopt},         // a brace read as a character
      {"(a", std::nullopt},
      {"a)", std::nullopt},
      {"[a", std::nullopt},
      {"a\\", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(paths_per_start(row.pattern, 64), row.ways) << row.pattern;
}

TEST(RegexShape, ABoundPastTheLimitIsNone) {
  EXPECT_EQ(paths_per_start("(a|b)(c|d)", 4), 4u);
  EXPECT_EQ(paths_per_start("(a|b)(c|d)(e|f)", 4), std::nullopt);
  EXPECT_EQ(paths_per_start("a{0,99}", 64), std::nullopt);
  std::string many;
  for (int i = 0; i < 70; ++i) many += "(a|b)";  // the product is never carried past the limit
  EXPECT_EQ(paths_per_start(many, 64), std::nullopt);
}

}  // namespace
