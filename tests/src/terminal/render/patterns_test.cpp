/*
 * Runs each pattern of pattern_texts() over one list of subjects twice, through rx::Pattern and in
 * a Node child process, and expects the same match positions and groups from both. Patterns and
 * subjects travel to the child as one JSON object, and its answer is looked up by pattern name,
 * then by subject index. Match positions are turned from UTF-8 bytes into UTF-16 units first,
 * since JavaScript counts in those. Two more tests check how the pattern texts are spelled and
 * what happens on long runs of spaces.
 */
#include "src/terminal/render/patterns.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace {

using namespace kestrin::terminal_render;
namespace rx = vesk::kit::regex;

// The UTF-16 position of each byte position of a UTF-8 text, and of its end.
std::vector<std::size_t> utf16_positions(std::string_view text) {
  // One entry more than there are bytes, so that a match reaching the end of the text can look up
  // its end.
  std::vector<std::size_t> at(text.size() + 1, 0);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    at[i + 1] = at[i] + ((b & 0xC0) == 0x80 ? 0 : b >= 0xF0 ? 2 : 1);
  }
  return at;
}

// Gives one [start, end, [group 1, group 2]] per match, the shape the oracle's answer has once its
// group lists are padded.
nlohmann::json pcre_matches(const rx::Pattern& pattern, const std::string& subject) {
  nlohmann::json out = nlohmann::json::array();
  const std::vector<std::size_t> utf16_at = utf16_positions(subject);
  for (const rx::Match& m : pattern.all(subject)) {
    nlohmann::json groups = nlohmann::json::array();
    for (std::size_t g = 1;; ++g) {
      // Groups beyond the pattern's own report as not taking part; the oracle
      // tells how many there are.
      if (g > 2) break;
      // A group that took no part becomes null, which stays distinct from a group that matched
      // empty text.
      if (m.took_part(g)) groups.push_back(std::string(m.group(g)));
      else groups.push_back(nullptr);
    }
    out.push_back({utf16_at[m.start()], utf16_at[m.end()], groups});
  }
  return out;
}

// Appends whole units only, so no UTF-8 character is cut and the result may run past the asked
// size by less than one unit. The unit must not be empty, or the loop would not end.
std::string repeated(std::string_view unit, std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += unit;
  return out;
}

std::vector<std::string> subjects() {
  return {
      // The patterns' own edge cases.
      "- item", "-item", "* item", "*\titem", "-  ", "1) first", "12. twelve", "1.x", "# One", "### Three",
      "#### Four", "#NoSpace", "| a | b |", "|---|:-:|", "  |---| |  ", "| a |", "|a", "done.", "undone", "done",
      "Note: x", "NOTE here", "Notes", "Note", "(SHIFT+TAB TO CYCLE)", "x (shift+tab to cycle) y",
      "~/projects/app.js", "see ~/projects/app.js now", "/usr/local/bin", "/a", "/ab", "~x", "foo.rs/bar",
      "a \u2713 b", "a\u2713b", "x\u2705y", "a\u274Cb", "a\u2717b", "Error: build failed", "errors", "ERROR!",
      "FAILED_x", "_Failed", "Success SUCCESS success Complete complete", "plan mode on (shift+tab to cycle)",
      "PLAN MODE ON now", "\u276F 1. Yes", "\u276F", "\u276F\u3000x", "(y/n)", "(N/Y) (Y/N)", "see `src/main.rs` now",
      "``", "a `b **c` d**", "**bold**", "***", "---", "===", "--", "- - -", "\u23BF \u25CF \u2022 \u25AA \u25B8 \u203A \u23F5 \u23F8 \u2534",
      "WARNING warn Warning WARN warning", "a\u26A0\uFE0Fb", "a\u26A0b", "\u26A0\uFE0F alone",
      // Layer marks, emoji, line separators, NBSP and the byte-order mark.
      "plan mode on x\uFDD0y", "\uFDD0Error\uFDD0", "a\uFDD0\u2713\uFDD0b", "\uFDD0done\uFDD0.",
      "\U0001F600 Error \U0001F600", "~/\U0001F600/a.js", "`\U0001F600`", "**\U0001F600**", "\U0001F600\u2713x",
      "# a\u2028b", "- x\u2028", "| a \u2028 |", "\u276F a\u2029", "done\u2028", "Note\u2028",
      "-\u00A0item", "Note\u00A0x", "#\u00A0h", "\u00A0| a |\u00A0", "#\uFEFFhead", "\uFEFF| a |\uFEFF",
      "1.\uFEFFx", "Note\uFEFF", "\u276F\uFEFF\u00A0x",
  };
}

TEST(TerminalPatterns, AgreeWithJavaScriptOnEveryMatchAndGroup) {
  std::vector<std::string> texts = subjects();
  // An ordinary 100 KB line that the step budget must not cut.
  texts.push_back(repeated("Error: build failed at ~/projects/app.js line 12 (y/n) `code` **bold** done. "
                           "Note: ok a\u2713b \u25CF \u23BF plan mode on | x | WARNING \U0001F600 ",
                           100 * 1024));
  nlohmann::json input;
  input["subjects"] = texts;
  // The first push_back turns the null value into an array; the nested braces make an object with
  // the keys name and text.
  for (const auto& p : pattern_texts()) input["patterns"].push_back({{"name", p.name}, {"text", p.text}});
  const std::string answer =
      kestrin_test::run_peer({"node", kestrin_test::peer_path("terminal_regex_oracle.js")}, input.dump());
  ASSERT_FALSE(answer.empty());
  const auto oracle = nlohmann::json::parse(answer);
  for (const auto& p : pattern_texts()) {
    const rx::Pattern pattern = rx::Pattern::compile(p.text, "terminal regex");
    for (std::size_t i = 0; i < texts.size(); ++i) {
      // A copy, because its group lists are padded below; at() throws if the answer lacks the
      // pattern or the subject.
      nlohmann::json expected = oracle.at(std::string(p.name)).at(i);
      nlohmann::json got = pcre_matches(pattern, texts[i]);
      // Pad the oracle's group lists to the two groups reported here.
      for (auto& m : expected)
        while (m[2].size() < 2) m[2].push_back(nullptr);
      EXPECT_EQ(got, expected) << p.name << " on subject " << i << ": "
                               << (texts[i].size() > 80 ? texts[i].substr(0, 80) + "..." : texts[i]);
    }
  }
}

TEST(TerminalPatterns, TextsAreBuiltFromTheCharactersThemselves) {
  // The same text is compiled by both engines, and JavaScript does not read \x{...} as a code
  // point unless told otherwise, so such an escape would make them disagree.
  for (const auto& p : pattern_texts()) EXPECT_EQ(p.text.find("\\x{"), std::string::npos) << p.name;
  EXPECT_EQ(pattern_texts().size(), 20u);
  // Each letter becomes a class of its lower and upper case, spaces stay as they are, and
  // characters special to a regex get a backslash, as the next check shows for the brackets and
  // the plus sign.
  EXPECT_EQ(ascii_ci("plan mode on"), "[pP][lL][aA][nN] [mM][oO][dD][eE] [oO][nN]");
  EXPECT_EQ(ascii_ci("(shift+tab to cycle)"), "\\([sS][hH][iI][fF][tT]\\+[tT][aA][bB] [tT][oO] [cC][yY][cC][lL][eE]\\)");
  // The white-space class body is 36 bytes and the line class 11.
  for (const auto& p : pattern_texts()) {
    if (p.name == "BULLET_ITEM") {
      EXPECT_EQ(p.text.size(), 6u + 36 + 3 + 11 + 3);
    }
  }
}

TEST(TerminalPatterns, BacktrackingFloodsEndWithoutAMatch) {
  const std::string spaces(50'000, ' ');
  const std::string ls = "\u2028";
  struct Case {
    const rx::Fixed* pattern;
    std::string subject;
    bool match;
  };
  // The last two cases differ only in the "a" between the spaces and the line separator: with it
  // the pattern must fail, without it the pattern must match.
  const std::vector<Case> cases = {
      {&patterns::HEADER, "#" + spaces + ls, false},
      {&patterns::BULLET_ITEM, "-" + spaces + ls, false},
      {&patterns::R_MENU, "\u276F" + spaces + "a" + ls, false},
      {&patterns::R_MENU, "\u276F" + spaces + ls, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matches(*c.pattern, c.subject), c.match) << c.subject.substr(0, 3);
    EXPECT_EQ((*c.pattern)->all(c.subject).size(), c.match ? 1u : 0u);
  }
}

}  // namespace
