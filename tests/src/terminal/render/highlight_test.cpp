#include "src/terminal/render/highlight.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kit/text/regex.h"
#include "src/terminal/render/palette.h"
#include "tests/src/terminal/render/render_dump.h"

namespace {

using kestrin::terminal_render::Highlighter;
using kestrin::terminal_render::palette_dark;
using kestrin_test::dump;

// Dark palette colours.
const std::string ERR = "c=FFF38BA8 B";
const std::string OK = "c=FFA6E3A1 B";
const std::string WARN = "c=FFF9E2AF B";
const std::string CODE = "c=FF89B4FA bg=1489B4FA C";
const std::string PATH_ON_CODE = "c=FF94E2D5 bg=1489B4FA C";
const std::string BOLD = "c=FFCDD6F4 B";
const std::string BOLD_ON_CODE = "c=FFCDD6F4 bg=1489B4FA B C";

TEST(Highlighter, GoldenLinesInPaletteColours) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"Error: build failed", "[Error|" + ERR + "][: build ][failed|" + ERR + "]"},
      {"errors", "[errors]"},
      {"done.", "[done|" + OK + "][.]"},
      {"Done.", "[Done.]"},
      {"see `src/main.rs` now", "[see ][src|" + CODE + "][/main.rs|" + PATH_ON_CODE + "][ now]"},
      {"**Note:** read this", "[Note|" + WARN + "][:|" + BOLD + "][ read this]"},
      {"a `b **c` d**", "[a ][b |" + CODE + "][c|" + BOLD_ON_CODE + "][ d|" + BOLD + "]"},
      {"\u276F 1. Yes", "[\u276F |c=FFCBA6F7 B][1. Yes|c=FFCDD6F4 B]"},
      {"plan mode on (shift+tab to cycle)", "[plan mode on |c=FFCBA6F7 B][(shift+tab to cycle)|c=47E8DCC4 I]"},
      {"\u23F8 plan mode on (shift+tab to cycle)",
       "[\u23F8|c=FFCBA6F7][ ][plan mode on |c=FFCBA6F7 B][(shift+tab to cycle)|c=47E8DCC4 I]"},
      {"Proceed? (y/n)", "[Proceed? ][(y/n)|c=61E8DCC4]"},
      {"a\uFDD0b", "[a\uFFFDb]"},
      {"\uFDD0Error\uFDD0", "[\uFFFD][Error|" + ERR + "][\uFFFD]"},
      {"build a\u2713b Success", "[build a][\u2713|" + OK + "][b ][Success|" + OK + "]"},
      {"a \u2713 b", "[a \u2713 b]"},
      {"WARNING: x\u26A0\uFE0Fy", "[WARNING|" + WARN + "][: x][\u26A0\uFE0F|" + WARN + "][y]"},
      {"Notes and NOTE here", "[Notes and ][NOTE|" + WARN + "][ here]"},
      {"\u25CF Read(~/projects/app.js)", "[\u25CF|c=FFCBA6F7][ Read(~][/projects/app.js|c=FF94E2D5][)]"},
      {"", ""},
  };
  Highlighter h(palette_dark());
  for (const auto& c : cases) EXPECT_EQ(dump(h.highlight(c.text)), c.expected) << c.text;
}

TEST(Highlighter, LightPaletteColoursAndReuse) {
  Highlighter h(kestrin::terminal_render::palette_light());
  EXPECT_EQ(dump(h.highlight("failed")), "[failed|c=FFB91C1C B]");
  EXPECT_EQ(dump(h.highlight("plain")), "[plain]");  // no layer of the earlier call survives
}

}  // namespace

namespace {

// The work of highlighting `lines` with one highlighter: the bytes its mark searches read and the steps the
// patterns were charged.
struct Work {
  std::size_t mark_bytes = 0;
  std::uint64_t pattern_steps = 0;
};
Work work_of(const std::vector<std::string>& lines, std::size_t* spans = nullptr) {
  Highlighter h(palette_dark());
  const std::uint64_t steps_before = vesk::kit::regex::steps_spent_for_tests();
  for (const std::string& l : lines) {
    const std::size_t n = h.highlight(l).size();
    if (spans) *spans += n;
  }
  return {h.mark_bytes_read(), vesk::kit::regex::steps_spent_for_tests() - steps_before};
}

// One line with a highlight every few bytes costs what the same highlights in short lines cost: each pass
// reads the line once, however far the next mark is. (Searching past the region for every match once made
// a megabyte of "done " take seconds, quadratic in the line's length; short lines took a fraction of that.)
// Counted, in both engines; the megabyte's time is the benchmark's (BM_HighlightOneLongLine).
TEST(Highlighter, OneLongLineCostsWhatShortLinesCost) {
  std::string line;
  while (line.size() < (64 << 10)) line += "done ";
  std::vector<std::string> short_lines;
  for (std::size_t at = 0; at < line.size(); at += 100) short_lines.push_back(line.substr(at, 100));
  for (const bool machine_code : {true, false}) {
    vesk::kit::regex::set_machine_code_for_tests(machine_code);
    std::size_t spans = 0;
    const Work long_line = work_of({line}, &spans);
    EXPECT_EQ(spans, 2 * (line.size() / 5));  // "done" in colour, then " "
    const Work short_ones = work_of(short_lines);
    EXPECT_GE(long_line.mark_bytes, line.size());
    EXPECT_LE(long_line.mark_bytes, 2 * short_ones.mark_bytes + 1024)
        << long_line.mark_bytes << " bytes read against " << short_ones.mark_bytes;
    EXPECT_LE(long_line.pattern_steps, 2 * short_ones.pattern_steps + 1024)
        << long_line.pattern_steps << " steps against " << short_ones.pattern_steps;
  }
  vesk::kit::regex::set_machine_code_for_tests(true);
}

}  // namespace
