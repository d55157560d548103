// The prose and technical renderers, through the whole pipeline.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/terminal/render/palette.h"
#include "src/terminal/render/renderer.h"
#include "src/terminal/render/spans.h"
#include "src/terminal/render/technical.h"
#include "src/terminal/render/text.h"
#include "tests/src/terminal/render/render_dump.h"

namespace {

using namespace kestrin::terminal_render;
using kestrin::Span;
using kestrin::SpanStyleSpec;
using kestrin_test::dump;

const std::string ESC = "\x1B";

// Runs the whole pipeline and flattens the result to text, so one comparison covers block kinds,
// order, span borders and styles. In the dump each span stands in brackets, with its style after a
// bar: c= and bg= are colours with alpha first, and B is bold.
std::string rendered(const std::string& raw) { return dump(render(raw, palette_dark())); }

struct Case {
  std::string raw;
  std::string expected;
};

// Uses EXPECT, so one failing case does not hide the others; the raw input is printed to tell
// which one it was.
void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(rendered(c.raw), c.expected) << c.raw;
}

TEST(ProseBlocks, ParagraphsListsAndFences) {
  // Depths are listed only when the items differ in level: d sits four columns deeper than c but
  // gets depth 3, just one more. A change from bullets to numbers starts a new list, and an
  // unmarked line joins the item before it. Fence bodies lose the block's two-space indent and
  // keep the rest, so four spaces before nested become two. A fence that is never closed runs to
  // the end of the block.
  check({
      {"\u25CF Done.", "Prose\n  Paragraph [Done.]\n"},
      {"\u25CF Summary:\n  - first\n  - second",
       "Prose\n  Paragraph [Summary:]\n  List bulleted depths=[]\n    - [first]\n    - [second]\n"},
      {"\u25CF Items:\n  - a\n    - b\n      - c\n          - d",
       "Prose\n  Paragraph [Items:]\n  List bulleted depths=[0,1,2,3]\n    - [a]\n    - [b]\n    - [c]\n    - [d]\n"},
      {"\u25CF x\n  - a\n  1. b",
       "Prose\n  Paragraph [x]\n  List bulleted depths=[]\n    - [a]\n  List ordered depths=[]\n    - [b]\n"},
      {"\u25CF x\n  - item\n  more words", "Prose\n  Paragraph [x]\n  List bulleted depths=[]\n    - [item more words]\n"},
      {"\u25CF one\n  two\n\n  three", "Prose\n  Paragraph [one two]\n  Paragraph [three]\n"},
      {"\u25CF x\n  ```json\n  {\"a\": 1}\n    nested\n  ```",
       "Prose\n  Paragraph [x]\n  CodeFence lang=json\n    |{\"a\": 1}\n    |  nested\n"},
      {"\u25CF x\n  ```\n  open", "Prose\n  Paragraph [x]\n  CodeFence lang=\n    |open\n"},
      {"\u25CF ## Plan\n  ---\n  \u258E see **this**",
       "Prose\n  Heading 2 [Plan]\n  Rule\n  Quote [see ][this|c=FFCDD6F4 B]\n"},
      {"\u25CF Error:   spaced\u3000out", "Prose\n  Paragraph [Error|c=FFF38BA8 B][: spaced out]\n"},
  });
}

TEST(ProseBlocks, BoxTables) {
  // When the lines of a row are joined, an empty cell adds nothing: "one" and "two" become [one
  // two], while x beside a blank stays [x].
  check({
      // A separator after every row: the two lines of one row join.
      {"\u25CF T\n  \u250C\u2500\u252C\u2500\u2510\n  \u2502 a \u2502 b \u2502\n  \u251C\u2500\u253C\u2500\u2524\n"
       "  \u2502 one \u2502 x \u2502\n  \u2502 two \u2502   \u2502\n  \u251C\u2500\u253C\u2500\u2524\n"
       "  \u2502 3 \u2502 y \u2502\n  \u2514\u2500\u2534\u2500\u2518",
       "Prose\n  Paragraph [T]\n  Table\n    header: [a] [b]\n    row: [one two] [x]\n    row: [3] [y]\n"},
      // One separator: one row per body line.
      {"\u25CF T\n  \u250C\u2500\u2510\n  \u2502 h \u2502\n  \u251C\u2500\u2524\n  \u2502 1 \u2502\n  \u2502 2 \u2502\n"
       "  \u2514\u2500\u2518",
       "Prose\n  Paragraph [T]\n  Table\n    header: [h]\n    row: [1]\n    row: [2]\n"},
      // Bar counts differ: preformatted lines.
      {"\u25CF T\n  \u250C\u2500\u2510\n  \u2502 a \u2502 b \u2502\n  \u2502 c \u2502",
       "Prose\n  Paragraph [T]\n  Pre\n    [\u250C\u2500\u2510]\n    [\u2502 a \u2502 b \u2502]\n    [\u2502 c \u2502]\n"},
  });
}

// Covers how colours set by the program steer the choice of block. Once a block counts as
// preformatted, only its two-column indent goes: the four spaces before body stay, because they
// are part of the code's layout.
TEST(ProseBlocks, ProgramColours) {
  // All bold on one printed line: a level-2 heading without the bold flag.
  check({
      {"\u25CF " + ESC + "[1mBig title" + ESC + "[0m", "Prose\n  Heading 2 [Big title]\n"},
      {"\u25CF " + ESC + "[1mBig" + ESC + "[0m title", "Prose\n  Paragraph [Big|B][ title]\n"},
      // A coloured bullet alone does not make the block keep colours.
      {ESC + "[37m\u25CF" + ESC + "[0m Done.", "Prose\n  Paragraph [Done.]\n"},
      // Indented continuation lines of a coloured block: preformatted.
      {"\u25CF " + ESC + "[32mfn main() {" + ESC + "[0m\n  " + ESC + "[33mlet x = 1;" + ESC + "[0m\n  " + ESC +
           "[33m    body" + ESC + "[0m",
       "Prose\n  Pre\n    [fn main() {|c=FFA6E3A1]\n    [let x = 1;|c=FFF9E2AF]\n    [    body|c=FFF9E2AF]\n"},
  });
}

// One technical block's lines, as the classifier hands them over.
std::string technical(const std::vector<std::string>& lines) {
  // Calls the technical renderer directly, so these cases do not depend on how the filter and the
  // classifier cut up a snapshot.
  Highlighter h(palette_dark());
  std::string out;
  // The views point into the caller's strings, which outlive the render call; the dump copies the
  // text into out.
  const std::vector<std::string_view> views(lines.begin(), lines.end());
  for (const auto& l : render_technical(views, h, palette_dark(), {})) out += dump(l);
  return out;
}

TEST(TechnicalBlocks, SpacingHeadingsTablesAndFences) {
  struct Lines {
    std::vector<std::string> lines;
    std::string expected;
  };
  // A heading, rule, table or closed fence is followed by a blank Text only if more lines come, so
  // "# Top" alone adds none. A fence with at least one line after its opening starts with an empty
  // body line, hence the bare "|" rows. One trailing empty line is dropped: "x" and "" give one
  // Text, while "a" with two empty lines keeps one blank. Bar lines become a table only with a
  // separator under the header; without it they stay text.
  const std::vector<Lines> cases = {
      {{"## Files", "src/main.rs"}, "  Heading 2 [Files]\n  Text \n  Text [src][/main.rs|c=FF94E2D5]\n"},
      {{"# Top"}, "  Heading 1 underline [Top]\n"},
      {{"x", ""}, "  Text [x]\n"},
      {{"| a | b |", "|---|---|", "| 1 | 2 |", "after"},
       "  Table\n    header: [a] [b]\n    row: [1] [2]\n  Text \n  Text [after]\n"},
      {{"| a |", "next"}, "  Text [| a |]\n  Text [next]\n"},
      {{"$ cat", "```", "  indented", "```", "after"},
       "  Text [$ cat]\n  CodeFence lang=\n    |\n    |  indented\n  Text \n  Text [after]\n"},
      {{"```py", "x = 1"}, "  CodeFence lang=py\n    |\n    |x = 1\n"},
      {{"## A", "## B"}, "  Heading 2 [A]\n  Text \n  Heading 2 [B]\n"},
      {{"a", "---", "b"}, "  Text [a]\n  Rule\n  Text \n  Text [b]\n"},
      {{"Do you want to proceed?", "\u276F 1. Yes", "  2. No", "after"},
       "  Text color=FF89DCEB [Do you want to proceed?]\n  Text [\u276F |c=FFCBA6F7 B][1. Yes|c=FFCDD6F4 B]\n"
       "  Text color=6BE8DCC4 [  2. No]\n  Text [after]\n"},
      {{}, ""},
      {{""}, ""},
      {{"a", "", ""}, "  Text [a]\n  Text \n"},
      {{"```"}, "  CodeFence lang=\n"},
      {{"```", "```"}, "  CodeFence lang=\n    |\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(technical(c.lines), c.expected) << (c.lines.empty() ? "" : c.lines[0]);
}

TEST(TechnicalBlocks, WholeSnapshots) {
  // A lone line feed makes two empty lines, of which the last is dropped, leaving one blank Text.
  // An empty snapshot gives no block at all.
  check({
      {"\n", "Technical\n  Text \n"},
      {"", ""},
      {"$ ls\n  | a | b |\n  |---|---|\n  | 1 | 2 |", "Technical\n  Text [$ ls]\n  Table\n    header: [a] [b]\n    row: [1] [2]\n"},
  });
}

TEST(TechnicalBlocks, MenusAndQuestions) {
  // The colour of an option that is not selected. Its alpha 6B is 107 of 255, about 42 percent.
  const std::string unsel = "6BE8DCC4";
  // The question, the menu and the text after it become separate blocks, but a blank line between
  // two options does not split the menu, as the last case shows.
  check({
      {"Do you want to proceed?\n\u276F 1. Yes\n  2. No\nafter",
       "Technical\n  Text color=FF89DCEB [Do you want to proceed?]\nTechnical\n"
       "  Text [\u276F |c=FFCBA6F7 B][1. Yes|c=FFCDD6F4 B]\n  Text color=" + unsel + " [  2. No]\nTechnical\n"
       "  Text [after]\n"},
      {"What about [x]?\ndo it?", "Technical\n  Text [What about [x]?]\nTechnical\n  Text [do it?]\n"},
      {"\u276F 1. Yes\n\n  2. No", "Technical\n  Text [\u276F |c=FFCBA6F7 B][1. Yes|c=FFCDD6F4 B]\n  Text \n"
                                  "  Text color=" + unsel + " [  2. No]\n"},
  });
}

TEST(TechnicalBlocks, ProgramColoursStand) {
  // Trailing spaces are cut from a painted line, so its background is also kept as row= and can
  // still fill the row. Reverse video swaps text and background colour, and dim text keeps its
  // colour at alpha 99, which is 153 of 255 or 60 percent.
  check({
      {"Is it " + ESC + "[31mred" + ESC + "[0m?", "Technical\n  Text [Is it ][red|c=FFF38BA8][?]\n"},
      {ESC + "[41m- gone   " + ESC + "[0m\n" + ESC + "[42m+ new    " + ESC + "[0m",
       "Technical\n  Text row=FFF38BA8 [- gone|bg=FFF38BA8]\nTechnical\n  Text row=FFA6E3A1 [+ new|bg=FFA6E3A1]\n"},
      {ESC + "[7mrev" + ESC + "[0m " + ESC + "[2mdim" + ESC + "[0m",
       "Technical\n  Text [rev|c=FF1E1E2E bg=FFE8DCC4][ ][dim|c=99E8DCC4]\n"},
  });
}

TEST(SpanUtilities, CollapseCellsAndLengths) {
  const auto plain = [](std::string t) { return plain_span(std::move(t)); };
  SpanStyleSpec bold;
  bold.bold = true;
  // Whitespace collapses across span borders: the first span keeps one space, so the bold span
  // loses its leading one, and what is left at the end goes. The no-break space is not collapsible
  // and stays.
  EXPECT_EQ(dump(css_collapse({plain("  a \t"), Span{" b\u00A0 ", bold}, plain("\n\n")})), "[a ][b\u00A0|B]");
  EXPECT_EQ(dump(css_collapse({plain(" \n ")})), "");
  // Neighbours of equal style are merged into one span.
  EXPECT_EQ(dump(css_collapse({plain("a"), plain(" b")})), "[a b]");
  // U+3000 and U+FEFF count as white space in JavaScript. Runs shrink to one space but the ends
  // are not trimmed, hence the space after b.
  EXPECT_EQ(collapse_js_space("a \u3000\t b\uFEFF"), "a b ");
  EXPECT_EQ(visual_lines(""), std::vector<std::string>{});
  // A final line feed ends the last line and does not open another, while empty lines in between
  // are kept.
  EXPECT_EQ(visual_lines("a\n\nb\n"), (std::vector<std::string>{"a", "", "b"}));
  // The outer bars only frame the row, but the blank between the last two bars is a real, empty
  // cell.
  EXPECT_EQ(parse_cells("  | a |b| |  "), (std::vector<std::string>{"a", "b", ""}));
  EXPECT_EQ(parse_cells("x|y"), (std::vector<std::string>{"x", "y"}));
  // Counts UTF-16 units as JavaScript does: one each for the first three characters and two for
  // the emoji outside the basic plane.
  EXPECT_EQ(jlen("a\u00E9\u4E2D\U0001F600"), 5u);
}

}  // namespace

