/*
 * Checks how terminal text with escape sequences becomes lines of styled runs, and how colour
 * numbers become opaque ARGB values. The table of cases sends text through parse and flattens the
 * result with show, so that an entry is just an input and an expected string. Further tests look
 * up colours directly, replace the base colours, and feed long unterminated sequences. The last
 * one makes calls through the exported functions, where arguments and results travel as encoded
 * buffers and the outcome is read from a status.
 */
#include "src/terminal/ansi.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/ffi_support.h"

namespace {

using kestrin::AnsiRun;
using kestrin::AnsiStyle;
using Lines = std::vector<std::vector<AnsiRun>>;

// A std::string rather than a literal, so that ESC + "[1m" joins text.
const std::string ESC = "\x1B";

// "[text|fg|bg|flags]" per run, lines separated by " / ".
std::string show(const Lines& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The separator goes between lines only, so no line and one empty line both show as an empty
    // string. Tests that need the difference check size() as well.
    if (i) out += " / ";
    for (const auto& r : lines[i]) {
      char colours[40];
      // A leading dash marks a colour that is not set, which keeps "-00000000" apart from a black
      // that is set, "FF000000". The text takes at most 9 + 1 + 9 characters and the terminator,
      // well within 40.
      std::snprintf(colours, sizeof colours, "%s%08X|%s%08X", r.style.fg ? "" : "-", r.style.fg.value_or(0),
                    r.style.bg ? "" : "-", r.style.bg.value_or(0));
      out += "[" + r.text + "|" + colours + "|";
      out += r.style.bold ? "B" : "";
      out += r.style.dim ? "D" : "";
      out += r.style.italic ? "I" : "";
      out += r.style.underline ? "U" : "";
      out += r.style.inverse ? "V" : "";
      out += "]";
    }
  }
  return out;
}

Lines parse(const std::string& text) { return kestrin::ansi_parse(text, std::nullopt); }

TEST(Ansi, ParsesLinesRunsAndControlSequences) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::string plain = "-00000000|-00000000|";
  // Out-of-range numbers differ by place. RGB parts keep their low byte: 300 becomes 2C and -1
  // becomes FF. Palette numbers are clamped: 300 gives entry 255 and -4 entry 0, while
  // 99999999999, too large to read, counts as 0. An empty parameter is 0 and resets; one that is
  // no number, such as "1!", or does not fit, such as 2147483648, is skipped and the rest still
  // apply. "\x07" is split from "c" because a hex escape would swallow that letter.
  const std::vector<Case> cases = {
      {"", ""},
      {"\n", ""},  // one empty line
      {"a\n", "[a|" + plain + "]"},
      {"a\n\n", "[a|" + plain + "] / "},
      {ESC + "[1mB" + ESC + "[0mC", "[B|" + plain + "B][C|" + plain + "]"},
      {ESC + "[31mab" + ESC + "[0mc", "[ab|FFCD0000|-00000000|][c|" + plain + "]"},
      {ESC + "[1;mx", "[x|" + plain + "]"},
      {ESC + "[38;2;300;1;2mx", "[x|FF2C0102|-00000000|]"},
      {ESC + "[38;2;-1;0;0mx", "[x|FFFF0000|-00000000|]"},
      {ESC + "[31m" + ESC + "[38;5mx", "[x|" + plain + "]"},
      {ESC + "[31m" + ESC + "[38;1mx", "[x|" + plain + "B]"},
      {ESC + "[38:5:208mx", "[x|FFFF8700|-00000000|]"},
      {ESC + "[38;5;99999999999mx", "[x|FF000000|-00000000|]"},
      {ESC + "[38;5;-4mx", "[x|FF000000|-00000000|]"},
      {ESC + "[48;5;300mx", "[x|-00000000|FFEEEEEE|]"},
      {ESC + "[38;2;1mx", "[x|FF010000|-00000000|]"},
      {ESC + "[2147483648;1mx", "[x|" + plain + "B]"},
      {ESC + "[-2147483648;3mx", "[x|" + plain + "I]"},
      {ESC + "[+1mx", "[x|" + plain + "B]"},
      {ESC + "[1!;4mx", "[x|" + plain + "U]"},
      {ESC + "[1x;4mx", "[;4mx|" + plain + "]"},  // "x" is a final byte
      {ESC + "[1;2;3;4;7mx" + ESC + "[22;23;24;27mx", "[x|" + plain + "BDIUV][x|" + plain + "]"},
      {ESC + "[91;102mx" + ESC + "[39;49my", "[x|FFFF0000|FF00FF00|][y|" + plain + "]"},
      {"a" + ESC + "[?25lb" + ESC + "]0;title\x07" + "c\rd", "[abcd|" + plain + "]"},
      {"a" + ESC + "]8;;x" + ESC + "\\b", "[ab|" + plain + "]"},
      {"a" + ESC + "]0;never ends", "[a|" + plain + "]"},
      {"a" + ESC + "[12", "[a|" + plain + "]"},
      {ESC + "(B", "[B|" + plain + "]"},
      {"a" + ESC, "[a|" + plain + "]"},
      {"a" + ESC + "\xC3\xA9" + "b", "[ab|" + plain + "]"},
      {"a" + ESC + "[0mb", "[a|" + plain + "][b|" + plain + "]"},  // an SGR splits even without a change
      {ESC + "[1ma\nb", "[a|" + plain + "B] / [b|" + plain + "B]"},  // the style carries over
      {"\ta\x01", "[\ta\x01|" + plain + "]"},
  };
  // An ESC before something other than [ or ] takes one whole character with it: ESC (B leaves B,
  // and ESC before a two-byte UTF-8 letter removes both bytes, not half of them.
  for (const auto& c : cases) EXPECT_EQ(show(parse(c.text)), c.expected) << c.text;
  EXPECT_EQ(parse("\n").size(), 1u);
  EXPECT_TRUE(parse("\n")[0].empty());
  EXPECT_EQ(parse("a\n\n").size(), 2u);
  EXPECT_TRUE(parse("").empty());
}

TEST(Ansi, ColoursOfTheTableAndTheCube) {
  struct Case {
    uint32_t n;
    std::optional<std::vector<uint32_t>> base16;
    uint32_t expected;
  };
  // In the cube 208 = 16 + 36*5 + 6*2 + 0, so red is at level 5 (FF), green at 2 (87) and blue at
  // 0. The greys start at 08 and rise by 10: 255 gives 8 + 23*10 = 238, or EE. With base colours
  // of one's own, a number past the end of the list gives black, and the top byte of an entry is
  // replaced by FF.
  const std::vector<Case> cases = {
      {1, std::nullopt, 0xFFCD0000},  {16, std::nullopt, 0xFF000000},  {231, std::nullopt, 0xFFFFFFFF},
      {232, std::nullopt, 0xFF080808}, {255, std::nullopt, 0xFFEEEEEE}, {300, std::nullopt, 0xFFEEEEEE},
      {196, std::nullopt, 0xFFFF0000}, {208, std::nullopt, 0xFFFF8700}, {4, std::nullopt, 0xFF0000EE},
      {3, std::vector<uint32_t>{1, 2}, 0xFF000000}, {7, std::vector<uint32_t>{1, 2, 3, 4}, 0xFF000000},
      {1, std::vector<uint32_t>{0, 0x12345678}, 0xFF345678},
  };
  for (const auto& c : cases) EXPECT_EQ(kestrin::ansi_colour256(c.n, c.base16), c.expected) << c.n;
  // The table itself has no alpha byte; the lookup adds FF.
  const auto xterm = kestrin::ansi_xterm16();
  ASSERT_EQ(xterm.size(), 16u);
  EXPECT_EQ(xterm[0], 0x000000u);
  EXPECT_EQ(xterm[1], 0xCD0000u);
  EXPECT_EQ(xterm[4], 0x0000EEu);
  EXPECT_EQ(xterm[12], 0x5C5CFFu);
  EXPECT_EQ(xterm[15], 0xFFFFFFu);
}

TEST(Ansi, OwnBaseColours) {
  const std::vector<uint32_t> theme = {0x111111, 0x222222};
  // Codes 31 and 38;5;1 both mean entry 1 and must agree. Code 33 means entry 3, which the
  // two-colour theme lacks, so it turns black and does not fall back to the xterm colour.
  const auto lines = kestrin::ansi_parse(ESC + "[31ma" + ESC + "[33mb" + ESC + "[38;5;1mc", theme);
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_EQ(lines[0].size(), 3u);
  EXPECT_EQ(lines[0][0].style.fg, 0xFF222222u);
  EXPECT_EQ(lines[0][1].style.fg, 0xFF000000u);
  EXPECT_EQ(lines[0][2].style.fg, 0xFF222222u);
}

TEST(Ansi, ManyUnterminatedSequencesStayLinear) {
  std::string text;
  // A parser that searched for the end anew from each of the 50,000 starts would step through some
  // 6 billion characters of this 250,000-character text.
  for (int i = 0; i < 50'000; ++i) text += ESC + "]0;x";
  EXPECT_TRUE(parse(text).empty());  // the first unterminated OSC drops the rest
  std::string csi = "a" + ESC + "[";
  for (int i = 0; i < 50'000; ++i) csi += "1;";
  EXPECT_EQ(show(parse(csi)), "[a|-00000000|-00000000|]");  // no final byte drops the rest
}

TEST(AnsiExports, CrossTheBoundary) {
  // The same status is handed to one call after another, so its code is checked after each before
  // the next call can overwrite it.
  auto status = kestrin_test::fresh_status();
  const auto lines = kestrin_test::decoded<Lines>(kestrin_ffi_kestrin_core_fn_func_ansi_parse(
      kestrin_test::buffer_of(ESC + "[1mB" + ESC + "[0mC\n"),
      kestrin_test::encoded(std::optional<std::vector<uint32_t>>{}), &status));
  ASSERT_EQ(status.code, 0);
  // The newline at the end of the input closes the line and does not open a second, empty one.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], (std::vector<AnsiRun>{{"B", AnsiStyle{std::nullopt, std::nullopt, true}}, {"C", AnsiStyle{}}}));

  EXPECT_EQ(kestrin_ffi_kestrin_core_fn_func_ansi_colour256(
                3, kestrin_test::encoded(std::optional<std::vector<uint32_t>>{std::vector<uint32_t>{1, 2}}), &status),
            0xFF000000u);
  ASSERT_EQ(status.code, 0);
  EXPECT_EQ(kestrin_test::decoded<std::vector<uint32_t>>(kestrin_ffi_kestrin_core_fn_func_ansi_xterm16(&status)).size(),
            16u);
  ASSERT_EQ(status.code, 0);

  // A base16 that is not a list fails while its argument is read.
  kestrin_ffi_kestrin_core_fn_func_ansi_colour256(1, kestrin_test::buffer_of(std::vector<uint8_t>{1, 0, 0}), &status);
  ASSERT_EQ(status.code, 2);
  // rfind with position 0 can match at the start only, so this tests for a prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(kestrin_test::fault_text(status).rfind("Failed to convert arg 'base16': ", 0), 0u);
}

}  // namespace
