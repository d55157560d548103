// The shape of a pattern, read from its text: how much work trying one place in a subject can take, when that is
// known and small. Pure; PCRE2 is not asked.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vesk::kit::regex {

// An upper bound on the items one start position's tries pass in all: the ways through the pattern (the product of
// every choice in it: each alternative, each optional item, each count a bounded repetition allows) times its
// longest try (the items one way passes, each repeated as often as its count allows, look-around included). Known
// only for patterns built of characters, classes, "." and the simple escapes, plain and non-capturing groups,
// look-around, alternation and repetition bounded per item ("?", "{n}", "{n,m}" with counts of up to three digits;
// a group only "?"), so a search's work is at most this figure per character it passes. None for any other
// pattern, and when the bound passes `limit`.
std::optional<std::uint64_t> work_per_start(std::string_view pattern, std::uint64_t limit);

// For one item of a pattern as PCRE2 marks its items (an atom with its quantifier): the count a character, class
// or escape repeated by "{n}" or "{n,m}" may reach, or n for "{n,}"; 0 for every other item, repeated groups
// included.
std::uint64_t counted_repeat(std::string_view item);

}  // namespace vesk::kit::regex
