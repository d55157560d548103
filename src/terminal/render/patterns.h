// Every regular expression of the renderer, compiled once per process on first
// use under the context "terminal regex". The texts hold the characters
// themselves, never "\x{...}" escapes, so JavaScript runs the same text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/text/regex.h"

namespace kestrin::terminal_render {

namespace patterns {
extern const vesk::kit::regex::Fixed HR, HEADER, BULLET_ITEM, NUMBERED_ITEM, TABLE_ROW, TABLE_SEP;
extern const vesk::kit::regex::Fixed R_MENU, R_HINT, R_YN, R_ERR1, R_ERR2, R_OK1, R_OK2, R_WARN, R_NOTE, R_PATH,
    R_CODE, R_BOLD, R_PLAN, R_SYM;
}  // namespace patterns

// `text` matched literally, each ASCII letter in either case ("a" gives "[aA]").
std::string ascii_ci(std::string_view text);

struct NamedPattern {
  std::string_view name;
  std::string text;
};
// The 20 pattern texts by name, for comparing engines.
std::vector<NamedPattern> pattern_texts();

// True when the pattern finds a match; a failed attempt counts as none.
bool matches(const vesk::kit::regex::Fixed& pattern, std::string_view text);
// The first match, or none (also when the attempt fails).
std::optional<vesk::kit::regex::Match> full_match(const vesk::kit::regex::Fixed& pattern, std::string_view text);

}  // namespace kestrin::terminal_render
