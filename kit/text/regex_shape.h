// The shape of a pattern, read from its text: how many ways one place in a subject can be tried, when that is
// known and small. Pure; PCRE2 is not asked.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vesk::kit::regex {

// An upper bound on the ways one start position can be tried: the product of every choice in the pattern (each
// alternative, each optional item, each count a bounded repetition allows). Known only for patterns built of
// characters, classes, "." and the simple escapes, plain and non-capturing groups, look-around, alternation and
// repetition bounded per item ("?", "{n}", "{n,m}" with counts of up to three digits; a group only "?"); every
// such try has a bounded length, so a search's work is at most a constant of the pattern per character it
// passes. None for any other pattern, and when the bound passes `limit`.
std::optional<std::uint64_t> paths_per_start(std::string_view pattern, std::uint64_t limit);

}  // namespace vesk::kit::regex
