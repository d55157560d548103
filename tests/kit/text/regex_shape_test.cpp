#include "kit/text/regex_shape.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using vesk::kit::regex::counted_repeat;
using vesk::kit::regex::work_per_start;

// The items one place's tries pass in all (ways times the longest try), for the shapes that have a bound, and none
// for every shape whose tries grow with the subject or that is not read as PCRE2 reads it.
TEST(RegexShape, WorkPerPlace) {
  const struct {
    const char* pattern;
    std::optional<std::uint64_t> work;
  } rows[] = {
      {R"(zizizirirav://agenda/(today|week|month|upcoming)(?:/(\d{4}-\d{2}-\d{2}))?)", 8 * 40},
      {"abc", 3},
      {"a|b|c", 3},
      {"a?b??", 4 * 2},
      {"a{2,5}", 4 * 5},
      {"a{3}b{0,1}", 2 * 4},
      {"(a|b)?", 4 * 1},
      {"(?:x(a|b))?(c|d|e)", 12 * 3},
      {"(?:ab|cdef|g)h", 3 * 5},    // the longest alternative
      {"(?<=[a-c])x(?!y|z)", 2 * 3},
      {"(?i)v[e\u00e9]sk\\b|\\x{2192}\\p{Lu}{1,3}", 6 * 5},
      {"\u00e9{3}", 3},            // a character of two bytes is one item
      {"[+*?{(|]", 1},              // inside a class these are characters
      {"[]a]|[^]a]|[[:alpha:]+]", 3},
      {"[\\d{]x}", 3},              // the brace after \d in a class opens nothing
      {"[\\c]]", 1},                // "\c" takes the "]" as its character
      {"\\*\\+\\?\\{\\(", 5},
      {"\\x{41}\\x41\\pL\\p{Lu}", 4},
      {"\\w{999}!", 1000},          // one way, but a long one
      {"[[:x](?:a|aa)+b:]]", std::nullopt},  // "[:x]" is no class name: the class ends at its "]"
      {"[\\c\\](?:a|aa)+b]", std::nullopt},  // "\c\" is one character: the class ends at the first "]"
      {"(?:\\w{999})?(?:\\w{999})?(?:\\w{999})?(?:\\w{999})?", std::nullopt},  // 16 ways of up to 3,996 items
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
  for (const auto& row : rows) EXPECT_EQ(work_per_start(row.pattern, 4096), row.work) << row.pattern;
}

TEST(RegexShape, ABoundPastTheLimitIsNone) {
  EXPECT_EQ(work_per_start("(a|b)(c|d)", 8), 8u);
  EXPECT_EQ(work_per_start("(a|b)(c|d)(e|f)", 8), std::nullopt);
  EXPECT_EQ(work_per_start("(a|b)(c|d)", 7), std::nullopt);  // four ways of two items
  EXPECT_EQ(work_per_start("a{0,99}", 64), std::nullopt);
  EXPECT_EQ(work_per_start("\\w{999}!", 512), std::nullopt);
  std::string many;
  for (int i = 0; i < 70; ++i) many += "(a|b)";  // the product is never carried past the limit
  EXPECT_EQ(work_per_start(many, 64), std::nullopt);
}

// One item as PCRE2 marks it, with its quantifier: what it is charged before it runs.
TEST(RegexShape, ACountedItemIsChargedItsLargestCount) {
  const struct {
    const char* item;
    std::uint64_t charge;
  } rows[] = {
      {"\\w{999}", 999},  {"a{2,5}?", 5}, {"[a-z]{500,900}", 900}, {"\\d{3,}", 3}, {"\\w{9999}+", 9999},
      {"\xC3\xA9{3}", 3}, {"\\\\{4}", 4}, {"\\}{2}", 2},           {"a", 0},       {"a{2}x", 0},
      {"\\{2}", 0},       {"\\x{41}", 0}, {"\\p{L}", 0},           {"\\g{1}", 0},  {"){3}", 0},
      {"(?:", 0},         {"a{,3}", 0},   {"a{123456}", 0},        {"a{2,x}", 0},  {"", 0},
  };
  for (const auto& row : rows) EXPECT_EQ(counted_repeat(row.item), row.charge) << row.item;
}

}  // namespace
