/*
 * Checks the path from raw terminal output to classified lines. strip_controls yields the plain
 * text and sgr_lines the same output as coloured runs; filter_line then drops or trims single
 * lines. filter_styled is tested for the combined result, where a line has a style only if the two
 * readings agree on its visible text. classify_blocks groups finished lines into prose and
 * technical blocks and is tested on plain strings.
 */
#include "src/terminal/render/filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/terminal/ansi.h"
#include "src/terminal/render/classify.h"
#include "src/terminal/render/palette.h"

namespace {

using namespace kestrin::terminal_render;

// A hex escape in a literal swallows any hex digits after it, so a separate string keeps the byte
// apart from text that follows.
const std::string ESC = "\x1B";
const std::string BEL = "\x07";

std::string repeated(const std::string& unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

TEST(StripControls, RemovesSequencesAndControls) {
  struct Case {
    std::string raw;
    std::string expected;
  };
  // A CSI sequence is removed whole only when it ends in a letter, so "[3~" loses just its
  // introducer. Carriage returns vanish without moving the cursor, while tabs and DEL stay. A lone
  // ESC takes the next character with it, both bytes of U+00E9 included, but never a line feed,
  // since that would join two lines.
  const std::vector<Case> cases = {
      {ESC + "[31mred" + ESC + "[0m", "red"},
      {ESC + "]0;title" + BEL + "text", "text"},
      {ESC + "]0;title", "0;title"},  // no bell: only ESC and "]" go (last pass)
      {ESC + "[3~", "3~"},
      {"a\rb\tc", "ab\tc"},
      {"a\r\nb", "a\nb"},
      {ESC + "[?25lx" + ESC + "[?2004h", "x"},
      {ESC + ">4;1mx", "x"},
      {ESC + "Pq#0" + ESC + "\\x", "x"},
      {ESC + "_ap" + ESC + "x", "ap"},  // no ESC "\\" follows: the last pass takes the ESC pairs
      {"a" + ESC + "\nb", "a\nb"},
      {"a" + ESC, "a"},
      {"a" + ESC + "\xE2\x80\xA8" + "b", "a\xE2\x80\xA8" "b"},  // ESC before U+2028 goes alone
      {"a" + ESC + "\xC3\xA9" + "b", "ab"},
      {"\x01\x02x\x7F", "x\x7F"},
      {"plain", "plain"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_controls(c.raw), c.expected) << c.raw;
}

// None of the 50,000 introducers has a terminator. Looking for one from each of them to the end of
// this 250,000-byte string would read about 50,000 x 125,000 bytes, over 6 billion. The expected
// text is the same either way, so such a slowdown shows only in the running time.
TEST(StripControls, UnterminatedIntroducersKeepTheirTextInOnePass) {
  EXPECT_EQ(strip_controls(repeated(ESC + "]0;x", 50'000)), repeated("0;x", 50'000));
  EXPECT_EQ(strip_controls(repeated(ESC + "Px", 50'000)), repeated("x", 50'000));
  const auto lines = sgr_lines(repeated(ESC + "]0;x", 50'000), {});
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_EQ(lines[0].size(), 1u);
  EXPECT_EQ(lines[0][0].text, repeated("0;x", 50'000));
  const auto strings = sgr_lines(repeated(ESC + "Px", 50'000), {});
  EXPECT_EQ(strings[0][0].text, repeated("x", 50'000));
}

TEST(SgrLines, OneLinePerLineFeedWithTheProgramsColours) {
  const auto base16 = kestrin::ansi::xterm16();
  // Here the whole "[5~" goes, so c and d join in one run; strip_controls would leave "5~" in the
  // text. The carriage return after the line feed disappears, and the final line feed opens a
  // third, empty line.
  const auto lines = sgr_lines(ESC + "[31ma" + ESC + "[0mb\n\r" + ESC + "[1mc" + ESC + "[5~d\n", base16);
  ASSERT_EQ(lines.size(), 3u);
  ASSERT_EQ(lines[0].size(), 2u);
  EXPECT_EQ(lines[0][0].text, "a");
  EXPECT_EQ(lines[0][0].style.fg, 0xFFCD0000u);
  EXPECT_EQ(lines[0][1].text, "b");
  ASSERT_EQ(lines[1].size(), 1u);
  EXPECT_EQ(lines[1][0].text, "cd");
  EXPECT_TRUE(lines[1][0].style.bold);
  EXPECT_TRUE(lines[2].empty());
  EXPECT_EQ(sgr_lines("a" + ESC + "[12", base16).size(), 1u);  // no final byte ends the scan
  EXPECT_EQ(sgr_lines("a" + ESC + "[12", base16)[0][0].text, "a");
}

TEST(FilterLine, DropsChatterAndUnwrapsOpencode) {
  struct Case {
    std::string line;
    std::optional<std::string> expected;
  };
  // An empty string means the line stays as a blank one, nullopt that it is dropped altogether.
  // Chatter is matched by its place in the line: "Thinking" at the start drops it, but inside a
  // sentence it stays. In a column the bars go and the text stays, so "a" and "b" end up two
  // spaces apart. Trailing white space is cut, U+3000 included, while the indent is kept because
  // later steps read it.
  const std::vector<Case> cases = {
      {"   ", ""},
      {"  \u23F5\u23F5 accept edits on", std::nullopt},
      {"Thinking\u2026 (3s)", std::nullopt},
      {"I was Thinking\u2026 later", "I was Thinking\u2026 later"},
      {"Crafting\u2026", std::nullopt},
      {"Initializing\u2026", std::nullopt},
      {"x bypass permissions on", std::nullopt},
      {"<system-reminder>", std::nullopt},
      {"\u2503 hello \u2503", "hello"},
      {"  \u2503  \u2503  ", std::nullopt},
      {"\u2503 a \u2503 b", "a  b"},
      {"\u2500\u2500\u2501", std::nullopt},
      {"\u2500 x", "\u2500 x"},
      {"  indented   ", "  indented"},
      {"\u2579 foot", std::nullopt},
      {"\u2580\u2580", std::nullopt},
      {"\u2B1D\u2B1D..", std::nullopt},
      {"\u256D\u2500\u256E", "\u256D\u2500\u256E"},
      {"\u2502   \u2502", std::nullopt},
      {"\u25A3 Build", std::nullopt},
      {"ctrl+p commands", std::nullopt},
      {"Build auto \u00B7 x", std::nullopt},
      {"text\u3000", "text"},
  };
  for (const auto& c : cases) EXPECT_EQ(filter_line(c.line), c.expected) << c.line;
}

// A line's style; the list may stop before the last lines, which then have none.
std::optional<LineStyle> style_of(const Filtered& filtered, std::size_t line) {
  return line < filtered.styles.size() ? filtered.styles[line] : std::nullopt;
}

TEST(FilterStyled, StylesAndRowBackgrounds) {
  const auto palette = palette_dark();
  // A diff line painted on a background to the end of the row.
  const auto diff = filter_styled(ESC + "[42m+ added line   " + ESC + "[0m\nplain", palette);
  ASSERT_EQ(diff.lines.size(), 2u);
  // The painted spaces are cut from the text, so the background up to the end of the row survives
  // only in row_background.
  EXPECT_EQ(diff.lines[0], "+ added line");
  ASSERT_TRUE(diff.styles[0]);
  EXPECT_EQ(diff.styles[0]->row_background, 0xFFA6E3A1u);
  ASSERT_EQ(diff.styles[0]->runs.size(), 1u);
  EXPECT_EQ(diff.styles[0]->runs[0].text, "+ added line");
  EXPECT_FALSE(style_of(diff, 1));

  // Only part of the line coloured: runs, no row background.
  const auto part = filter_styled("x " + ESC + "[31mred" + ESC + "[0m", palette);
  ASSERT_TRUE(part.styles[0]);
  EXPECT_FALSE(part.styles[0]->row_background);
  // The uncoloured "x " is a run of its own, so the runs together still spell the whole line.
  EXPECT_EQ(part.styles[0]->runs.size(), 2u);

  // A CSI with a non-letter final byte: the visible texts differ, so no style.
  const auto odd = filter_styled(ESC + "[31mred" + ESC + "[3~", palette);
  // The plain text keeps "3~" and the coloured reading drops it: "red3~" against "red". Runs that
  // do not spell the line cannot be laid over it.
  EXPECT_EQ(odd.lines[0], "red3~");
  EXPECT_FALSE(style_of(odd, 0));

  // No ESC: no styles; CR goes; a trailing LF leaves a blank line.
  const auto bare = filter_styled("a\rb\tc\n", palette);
  EXPECT_EQ(bare.lines, (std::vector<std::string_view>{"ab\tc", ""}));

  // Opencode's column: the style is sliced to the kept text.
  const auto column = filter_styled("\u2503 " + ESC + "[1mhi" + ESC + "[0m \u2503", palette);
  ASSERT_EQ(column.lines[0], "hi");
  ASSERT_TRUE(column.styles[0]);
  ASSERT_EQ(column.styles[0]->runs.size(), 1u);
  EXPECT_TRUE(column.styles[0]->runs[0].style.bold);
}

TEST(ClassifyBlocks, ProseAndTechnicalBlocks) {
  struct Case {
    std::vector<std::string> lines;
    std::string expected;  // P or T per block, with its line count
  };
  // A bullet followed by a name and an opening parenthesis is a tool call, and its result line
  // joins the same block. The name may hold digits, dots and underscores but not start with a
  // digit, so "1(x)" is prose. In P3 T1 the blank line still counts to the prose, and the result
  // line starts a new block.
  const std::vector<Case> cases = {
      {{"\u25CF Read(src/main.rs)", "  \u23BF  Read 20 lines"}, "T2"},
      {{"\u25CF Done. All tests pass."}, "P1"},
      {{"\u25CF Bash(ls) (ctrl+o to expand)"}, "T1"},
      {{"\u25CF Summary:", "  - first", "", "  \u23BF  result"}, "P3 T1"},
      {{"$ ls", "  \u23BF  result"}, "T2"},
      {{"  indented first"}, "T1"},
      {{"\u25CF x", "\u2588\u2588 bar", "next"}, "P2 T1"},
      {{"\u25CF a1.b_c(x)"}, "T1"},
      {{"\u25CF A"}, "P1"},
      {{"\u25CF 1(x)"}, "P1"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    std::string got;
    for (const auto& b : classify_blocks(c.lines, {})) {
      if (!got.empty()) got += ' ';
      got += (b.prose ? "P" : "T") + std::to_string(b.lines.size());
    }
    EXPECT_EQ(got, c.expected) << (c.lines.empty() ? "" : c.lines[0]);
  }
}

}  // namespace
