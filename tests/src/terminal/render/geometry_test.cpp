/*
 * Checks how styled spans are placed on a grid of character cells and turned into pixel positions.
 * line_geometry wraps the text, indents continuation rows by the hanging indent, and returns
 * separate lists for text runs, backgrounds and the rectangles that stand in for block characters.
 * Rows and columns become pixels through the cell metrics passed in, so the expected values are
 * multiples of these. The last two tests cover the functions that supply the grid size and the
 * metrics.
 */
#include "src/terminal/render/geometry.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "src/terminal/render/layout.h"
#include "src/terminal/render/spans.h"

namespace {

using namespace kestrin::terminal_render;
using kestrin::CellMetrics;
using kestrin::Span;
using kestrin::SpanStyleSpec;

// Cell width, line height and baseline, in that order. A run on row n has its baseline at 11 + n x
// 14.5.
const CellMetrics kMetrics{6.6000004f, 14.5f, 11.0f};

// A colour left as nullopt stays unset in the span, so that the fallback to the line's or the
// default colour can be tested.
Span styled(std::string text, std::optional<uint32_t> color, std::optional<uint32_t> bg = std::nullopt,
            bool underline = false) {
  SpanStyleSpec s;
  s.color = color;
  s.background = bg;
  s.underline = underline;
  return Span{std::move(text), s};
}

TEST(HangingIndent, MarkersAndLimits) {
  struct Case {
    std::vector<std::string> spans;
    uint32_t expected;
  };
  // The indent is the column where the text after the marker starts: two spaces, the marker and
  // two more spaces give 5. Without a marker it is the leading space alone. It is capped at 24, so
  // 30 spaces, a bullet and a space give 24 and not 32. A marker with no text after it, or a line
  // of spaces only, gives 0. The marker may be spread over several spans.
  const std::vector<Case> cases = {
      {{"  \u23BF  Read 20 lines"}, 5},
      {{"- item"}, 2},
      {{"    plain"}, 4},
      {{"      "}, 0},
      {{std::string(30, ' ') + "\u2022 text"}, 24},
      {{"-"}, 0},
      {{"-   "}, 0},
      {{"\u25CF", " ", "Done"}, 2},
      {{"abc"}, 0},
      {{}, 0},
      // Only the spans up to the one passing 40 characters are looked at.
      {{std::string(41, ' '), "x"}, 0},
  };
  for (const auto& c : cases) {
    std::vector<Span> spans;
    for (const auto& t : c.spans) spans.push_back(plain_span(t));
    EXPECT_EQ(hanging_indent(spans), c.expected) << (c.spans.empty() ? "" : c.spans[0]);
  }
}

// Writes each run as row:column=text, so one string shows both the wrapping and the indent.
std::string rows_of(const kestrin::LineGeometry& g) {
  std::string out;
  for (const auto& r : g.runs) {
    out += std::to_string(r.row) + ":" + std::to_string(r.col) + "=" + r.text + " ";
  }
  return out;
}

TEST(LineGeometry, WrapsWithTheHangingIndent) {
  const auto g = line_geometry({plain_span("abcdefghij")}, std::nullopt, std::nullopt, 4, kMetrics, 0xFFFFFFFF);
  EXPECT_EQ(g.rows, 3u);
  EXPECT_EQ(rows_of(g), "0:0=abcd 1:0=efgh 2:0=ij ");
  // The first row holds all four cells. The marker "- " sets an indent of 2, which leaves two
  // cells on each later row, so the eight letters need four rows.
  const auto h = line_geometry({plain_span("- abcdefgh")}, std::nullopt, std::nullopt, 4, kMetrics, 0xFFFFFFFF);
  EXPECT_EQ(h.rows, 4u);
  EXPECT_EQ(rows_of(h), "0:0=- ab 1:2=cd 2:2=ef 3:2=gh ");
  EXPECT_FLOAT_EQ(h.width, 6.6000004f * 4);
  EXPECT_FLOAT_EQ(h.height, 14.5f * 4);
  EXPECT_FLOAT_EQ(h.runs[1].x, 6.6000004f * 2);
  EXPECT_FLOAT_EQ(h.runs[1].baseline_y, 11.0f + 14.5f);
  EXPECT_EQ(h.runs[0].color, 0xFFFFFFFFu);

  const auto zero = line_geometry({plain_span("ab")}, std::nullopt, std::nullopt, 0, kMetrics, 1);
  EXPECT_EQ(zero.rows, 2u);  // cols 0 counts as 1
  const auto empty = line_geometry({}, std::nullopt, std::nullopt, 10, kMetrics, 1);
  EXPECT_EQ(empty.rows, 1u);
  EXPECT_TRUE(empty.runs.empty());

  // The widest grid: work follows the characters, not the columns.
  const auto wide = line_geometry({plain_span("- abc")}, std::nullopt, std::nullopt,
                                  std::numeric_limits<uint32_t>::max(), kMetrics, 1);
  EXPECT_EQ(wide.rows, 1u);
  ASSERT_EQ(wide.runs.size(), 1u);
  // All five characters share one style and fit on one row, so they form a single run.
  EXPECT_EQ(wide.runs[0].cells, 5u);
}

TEST(LineGeometry, BackgroundsRunsAndColours) {
  // Spaces on a background: a rectangle but no run; underlined spaces: a run.
  const auto g = line_geometry({styled("ab", 0xFF111111), styled("   ", std::nullopt, 0xFF222222),
                                styled("  ", std::nullopt, std::nullopt, true)},
                               0xFF333333, 0xFF444444, 4, kMetrics, 0xFF555555);
  // Seven cells wrap at four: row 0 holds ab and two painted spaces, row 1 the third painted space
  // and the two underlined ones.
  EXPECT_EQ(g.rows, 2u);
  ASSERT_EQ(g.backgrounds.size(), 4u);
  // Two full-width row rectangles first, then the cell backgrounds per row.
  EXPECT_FLOAT_EQ(g.backgrounds[0].w, 6.6000004f * 4);
  EXPECT_FLOAT_EQ(g.backgrounds[1].y, 14.5f);
  EXPECT_EQ(g.backgrounds[1].color, 0xFF444444u);
  // The painted part is split by the wrap, into two cells from column 2 on row 0 and one cell at
  // the start of row 1.
  EXPECT_FLOAT_EQ(g.backgrounds[2].x, 6.6000004f * 2);
  EXPECT_FLOAT_EQ(g.backgrounds[2].w, 6.6000004f * 2);
  EXPECT_FLOAT_EQ(g.backgrounds[3].y, 14.5f);
  EXPECT_FLOAT_EQ(g.backgrounds[3].w, 6.6000004f * 1);
  ASSERT_EQ(g.runs.size(), 2u);
  EXPECT_EQ(g.runs[0].text, "ab");
  EXPECT_EQ(g.runs[0].color, 0xFF111111u);
  // Plain spaces draw nothing and need no run, but an underline is visible, so these two are kept.
  EXPECT_EQ(g.runs[1].text, "  ");
  EXPECT_TRUE(g.runs[1].underline);
  EXPECT_EQ(g.runs[1].color, 0xFF333333u);  // the line colour when the span has none
}

TEST(LineGeometry, BlockElementsAsRectangles) {
  const auto full = line_geometry({styled("\u2588", 0x80FF0000)}, std::nullopt, std::nullopt, 10, kMetrics, 0);
  // A block character becomes a rectangle in the text colour, its alpha included, and leaves no
  // run behind that would draw it a second time.
  ASSERT_EQ(full.glyphs.size(), 1u);
  EXPECT_EQ(full.glyphs[0].color, 0x80FF0000u);
  EXPECT_FLOAT_EQ(full.glyphs[0].w, 6.6000004f);
  EXPECT_FLOAT_EQ(full.glyphs[0].h, 14.5f);
  EXPECT_TRUE(full.runs.empty());

  const auto shade = line_geometry({styled("x\u2591", 0xFF00FF00)}, std::nullopt, std::nullopt, 10, kMetrics, 0);
  ASSERT_EQ(shade.glyphs.size(), 1u);
  EXPECT_EQ(shade.glyphs[0].color, 0x4000FF00u);  // round(0.25 x 255) = 64
  // The x fills column 0, so the shade starts one cell width in.
  EXPECT_FLOAT_EQ(shade.glyphs[0].x, 6.6000004f);

  // With block elements, an opaque black cell background counts as none.
  const auto black = line_geometry({styled("\u2584 x", std::nullopt, 0xFF000000)}, std::nullopt, std::nullopt, 10,
                                   kMetrics, 0xFFABCDEF);
  EXPECT_TRUE(black.backgrounds.empty());
  ASSERT_EQ(black.glyphs.size(), 1u);
  // Neither the span nor the line has a colour here, so the default passed as the last argument is
  // used.
  EXPECT_EQ(black.glyphs[0].color, 0xFFABCDEFu);
  // U+2584 fills the lower half of the cell, and y grows downwards.
  EXPECT_FLOAT_EQ(black.glyphs[0].y, 14.5f * 0.5f);
  // The same black background stays when the line has no block character.
  const auto kept = line_geometry({styled("x", std::nullopt, 0xFF000000)}, std::nullopt, std::nullopt, 10, kMetrics, 0);
  EXPECT_EQ(kept.backgrounds.size(), 1u);
}

TEST(BlockRects, EveryBlockElement) {
  // Prints each rectangle as left, top, right, bottom and alpha. The edges are fractions of the
  // cell, with 0,0 at the top left.
  const auto r = [](char32_t c) {
    std::string out;
    for (const auto& x : block_rects(c)) {
      char buf[80];
      std::snprintf(buf, sizeof buf, "(%g,%g,%g,%g,%g)", x.x0, x.y0, x.x1, x.y1, x.alpha);
      out += buf;
    }
    return out;
  };
  EXPECT_EQ(r(0x2580), "(0,0,1,0.5,1)");
  // One eighth at the bottom of the cell, so it starts at 1 - 0.125 = 0.875.
  EXPECT_EQ(r(0x2581), "(0,0.875,1,1,1)");
  EXPECT_EQ(r(0x2588), "(0,0,1,1,1)");
  EXPECT_EQ(r(0x2589), "(0,0,0.875,1,1)");
  EXPECT_EQ(r(0x258F), "(0,0,0.125,1,1)");
  EXPECT_EQ(r(0x2590), "(0.5,0,1,1,1)");
  EXPECT_EQ(r(0x2592), "(0,0,1,1,0.5)");
  EXPECT_EQ(r(0x2594), "(0,0,1,0.125,1)");
  EXPECT_EQ(r(0x2595), "(0.875,0,1,1,1)");
  // Three quarters of a cell take three rectangles, listed from upper left over upper right and
  // lower left to lower right. The order matters, because the strings are compared whole.
  EXPECT_EQ(r(0x2599), "(0,0,0.5,0.5,1)(0,0.5,0.5,1,1)(0.5,0.5,1,1,1)");
  EXPECT_EQ(r(0x259B), "(0,0,0.5,0.5,1)(0.5,0,1,0.5,1)(0,0.5,0.5,1,1)");
  EXPECT_EQ(r(0x259F), "(0.5,0,1,0.5,1)(0,0.5,0.5,1,1)(0.5,0.5,1,1,1)");
  EXPECT_EQ(r('A'), "");
  // 0x25A0 comes right after the last block element, 0x259F, and must give nothing.
  EXPECT_EQ(r(0x25A0), "");
}

TEST(TerminalLayout, GridSizes) {
  struct Case {
    float w, h;
    uint32_t cols, rows;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const uint32_t max = std::numeric_limits<uint32_t>::max();
  // The sizes agree with (w - 32) / 6.6 columns and h / 14.3 rows, rounded down and never under 80
  // and 24: 600 gives 568 / 6.6 = 86.06, so 86, and 400 gives 27.97, so 27. Widths 560 and 1352
  // and heights 371.8 and 715 are exact multiples, where a small float error would lose a column
  // or row. NaN falls back to the minimum, and huge or infinite sizes stop at the largest
  // uint32_t.
  const std::vector<Case> cases = {
      {600, 400, 86, 27},  {0, 0, 80, 24},         {-5, -5, 80, 24},       {nan, nan, 80, 24},
      {560, 400, 80, 27},  {1000, 800, 146, 55},   {1352, 715, 200, 50},   {32, 371.8f, 80, 26},
      {300, 200, 80, 24},  {1e30f, 1e30f, max, max}, {inf, inf, max, max}, {-inf, -inf, 80, 24},
  };
  for (const auto& c : cases) {
    const auto g = kestrin::terminal_grid_size(c.w, c.h);
    EXPECT_EQ(g.cols, c.cols) << c.w << "x" << c.h;
    EXPECT_EQ(g.rows, c.rows) << c.w << "x" << c.h;
  }
}

TEST(TerminalLayout, CellMetricsAndKeyBar) {
  const auto m = kestrin::terminal_cell_metrics(11.25f);
  // The bits are compared because the exact float matters: this is 6.6000004, the width used in
  // kMetrics.
  EXPECT_EQ(std::bit_cast<uint32_t>(m.cell_width), 0x40D33334u);
  EXPECT_EQ(m.line_height, 14.5f);
  EXPECT_EQ(m.baseline, 11.25f);
  EXPECT_EQ(kestrin::terminal_cell_metrics(10).baseline, 10.0f);
  // The float nearest to 14.3 ends in CCCD; the single-precision product lands one step below it,
  // and this line pins that.
  EXPECT_EQ(std::bit_cast<uint32_t>(11.0f * 1.3f), 0x4164CCCCu);

  const auto keys = kestrin::terminal_key_bar();
  // Must stop the test on a mismatch, since the loop indexes expected by the position in keys. The
  // count includes the two "|" entries, whose key is empty.
  ASSERT_EQ(keys.size(), 13u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"\u2191", "Up"}, {"\u2193", "Down"}, {"TAB", "Tab"}, {"\u23CE", "Enter"}, {"ESC", "Escape"}, {"|", ""},
      {"Y", "y"},       {"N", "n"},         {"|", ""},      {"1", "1"},          {"2", "2"},         {"3", "3"},
      {"4", "4"}};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(keys[i].label, expected[i].first) << i;
    EXPECT_EQ(keys[i].key, expected[i].second) << i;
  }
}

}  // namespace
