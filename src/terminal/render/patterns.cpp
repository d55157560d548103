/*
 * Builds each pattern's text in a function of its own and gives that function to a Fixed, so
 * matching and pattern_texts share one source. The builders put their texts together from the
 * class pieces WS, NOTNL and W. A new pattern needs a builder, a Fixed and a row in pattern_texts.
 */
#include "src/terminal/render/patterns.h"

#include "kit/process/lasting.h"

namespace kestrin::terminal_render {
namespace {

using vesk::kit::regex::Fixed;

constexpr const char* kContext = "terminal regex";

// The body of a class of the space set (36 bytes).
const std::string& WS = *vesk::kit::make_lasting<std::string>(
    std::string("\t\n\x0B\x0C\r ") + "\u00A0\u1680\u2000-\u200A\u2028\u2029\u202F\u205F\u3000\uFEFF");
// Any character but a line terminator (11 bytes).
const std::string& NOTNL = *vesk::kit::make_lasting<std::string>(std::string("[^\n\r") + "\u2028\u2029]");
// W and WS have no brackets of their own and must stand inside a class; NOTNL is a whole class and
// takes a repeat count directly.
const std::string& W = *vesk::kit::make_lasting<std::string>("A-Za-z0-9_");

std::string hr() { return R"(^(?:-{3,}|={3,}|\*{3,})$)"; }
// Group 1 is the marks, whose number gives the heading level, and group 2 the text. Four marks do
// not match, as space must follow the third at the latest.
std::string header() { return "^(#{1,3})[" + WS + "]+(" + NOTNL + "+)$"; }
// Group 1 is the item's text, as in numbered_item, so one caller can read either match. The space
// is required: "**bold**" is no item.
std::string bullet_item() { return "^[-*][" + WS + "]+(" + NOTNL + "+)$"; }
std::string numbered_item() { return "^[0-9]+[.)][" + WS + "]+(" + NOTNL + "+)$"; }
std::string table_row() { return "^[" + WS + "]*\\|" + NOTNL + "*\\|[" + WS + "]*$"; }
std::string table_sep() { return "^[" + WS + "]*\\|[-: |]+\\|[" + WS + "]*$"; }
std::string r_menu() { return "^(\u276F[" + WS + "]*)(" + NOTNL + "*)$"; }
std::string r_hint() { return ascii_ci("(shift+tab to cycle)"); }
std::string r_yn() { return R"(\([Yy]/[Nn]\)|\([Nn]/[Yy]\))"; }
std::string r_err1() {
  // The lookarounds around the words act as ASCII word boundaries: "Error:" matches and "Errors"
  // does not.
  return "(?<![" + W + "])(?:Error|ERROR|Failed|FAILED)(?![" + W + "])|(?<=[" + W + "])(?:\u2717|\u274C)(?=[" + W +
         "])";
}
std::string r_err2() { return "(?<![" + W + "])(?:error|failed)(?![" + W + "])"; }
std::string r_ok1() {
  return "(?<![" + W + "])(?:Success|SUCCESS|Complete|COMPLETE)(?![" + W + "])|(?<=[" + W +
         "])(?:\u2713|\u2705)(?=[" + W + "])";
}
std::string r_ok2() { return "(?<![" + W + "])(?:success|complete|done)(?![" + W + "])"; }
std::string r_warn() {
  return "(?<![" + W + "])(?:WARNING|WARN|Warning|warning)(?![" + W + "])|(?<=[" + W + "])\u26A0\uFE0F(?=[" + W +
         "])";
}
// The character after the word is only looked at, so in "Note: x" the match is "Note" without the
// colon.
std::string r_note() { return "(?<![" + W + "])(?:Note|NOTE)(?![" + W + "])(?=:|[" + WS + "]|$)"; }
// Needs two or more characters after the first sign and then a further part: "/usr/bin" matches,
// "/usr" alone does not.
std::string r_path() { return "[~/][A-Za-z0-9_-]{2,}(?:/[A-Za-z0-9._/-]+|[.][A-Za-z0-9._/-]+)+"; }
std::string r_code() { return "`([^`\n]+)`"; }
std::string r_bold() { return "\\*\\*([^*\n]+)\\*\\*"; }
// Runs on over line breaks, which a dot would not, and stops only at U+FDD0, a code point Unicode
// reserves as a noncharacter.
std::string r_plan() { return ascii_ci("plan mode on") + "[^\uFDD0]*"; }
std::string r_sym() { return "[\u25CF\u23BF\u2534\u2022\u25AA\u25B8\u203A\u23F5\u23F8]"; }

}  // namespace

namespace patterns {
const Fixed HR{kContext, hr};
const Fixed HEADER{kContext, header};
const Fixed BULLET_ITEM{kContext, bullet_item};
const Fixed NUMBERED_ITEM{kContext, numbered_item};
const Fixed TABLE_ROW{kContext, table_row};
const Fixed TABLE_SEP{kContext, table_sep};
const Fixed R_MENU{kContext, r_menu};
const Fixed R_HINT{kContext, r_hint};
const Fixed R_YN{kContext, r_yn};
const Fixed R_ERR1{kContext, r_err1};
const Fixed R_ERR2{kContext, r_err2};
const Fixed R_OK1{kContext, r_ok1};
const Fixed R_OK2{kContext, r_ok2};
const Fixed R_WARN{kContext, r_warn};
const Fixed R_NOTE{kContext, r_note};
const Fixed R_PATH{kContext, r_path};
const Fixed R_CODE{kContext, r_code};
const Fixed R_BOLD{kContext, r_bold};
const Fixed R_PLAN{kContext, r_plan};
const Fixed R_SYM{kContext, r_sym};
}  // namespace patterns

std::string ascii_ci(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c >= 'a' && c <= 'z') {
      out += {'[', c, static_cast<char>(c - 'a' + 'A'), ']'};
    } else if (c >= 'A' && c <= 'Z') {
      // The lower-case letter comes first here too, so "Ab" and "aB" both give "[aA][bB]".
      out += {'[', static_cast<char>(c - 'A' + 'a'), c, ']'};
    } else {
      out += vesk::kit::regex::escape(std::string_view(&c, 1));
    }
  }
  return out;
}

std::vector<NamedPattern> pattern_texts() {
  // Built afresh from the builders, not read from the Fixed objects, so listing the texts compiles
  // nothing.
  return {{"HR", hr()},          {"HEADER", header()},       {"BULLET_ITEM", bullet_item()},
          {"NUMBERED_ITEM", numbered_item()}, {"TABLE_ROW", table_row()}, {"TABLE_SEP", table_sep()},
          {"R_MENU", r_menu()},  {"R_HINT", r_hint()},       {"R_YN", r_yn()},
          {"R_ERR1", r_err1()},  {"R_ERR2", r_err2()},       {"R_OK1", r_ok1()},
          {"R_OK2", r_ok2()},    {"R_WARN", r_warn()},       {"R_NOTE", r_note()},
          {"R_PATH", r_path()},  {"R_CODE", r_code()},       {"R_BOLD", r_bold()},
          {"R_PLAN", r_plan()},  {"R_SYM", r_sym()}};
}

bool matches(const Fixed& pattern, std::string_view text) { return pattern->is(text); }

std::optional<vesk::kit::regex::Match> full_match(const Fixed& pattern, std::string_view text) {
  return pattern->caps(text);
}

}  // namespace kestrin::terminal_render
