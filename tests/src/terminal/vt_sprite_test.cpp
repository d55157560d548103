/*
 * Checks the two steps that get a row of cells ready to draw: joining cells that look alike into
 * runs, and turning a box or block character into rectangles and curves for a given cell size. The
 * is_sprite test decides which characters take the second path, and it has to agree with vt_sprite
 * on each of them. Results are written out as short strings by the two show functions, so the
 * tables can spell them in full, while frame_of and cell build one-row grids by hand.
 */
#include "src/terminal/vt_sprite.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "src/terminal/vt_runs.h"

namespace kestrin {
namespace {

std::string show(const std::vector<VtShape>& shapes) {
  std::ostringstream out;
  for (const VtShape& s : shapes) {
    if (const auto* r = std::get_if<VtShape::Rect>(&s.value)) {
      out << "Rect(" << r->x0 << ", " << r->y0 << ", " << r->x1 << ", " << r->y1 << ", " << r->alpha << ") ";
    } else if (const auto* c = std::get_if<VtShape::Curve>(&s.value)) {
      out << "Curve(" << c->x0 << ", " << c->y0 << ", " << c->cx << ", " << c->cy << ", " << c->x1 << ", " << c->y1
          << ", " << c->width << ") ";
    }
  }
  std::string s = out.str();
  // Each shape leaves a space behind it; the last one goes, and the check is needed because
  // pop_back on an empty string is undefined.
  if (!s.empty()) s.pop_back();
  return s;
}

TEST(VtSprite, ExactShapes) {
  struct Row {
    const char* ch;
    float w, h;
    const char* expected;
  };
  // In a 10 by 20 cell a light stroke is 1 thick and a heavy one 2. The two arms of a line overlap
  // around the middle: the left one runs from 0 to 7, the right one from 3 to 10. Arcs bend
  // towards the middle of the strokes at (4.5, 9.5). With fractional sizes the upper half ends at
  // a whole pixel, 15.25 / 2 = 7.625 giving 8, and the right half starts at one, 3.75 giving 4,
  // but the left half keeps its 3.75.
  const Row rows[] = {
      {"\u2500", 10, 20, "Rect(0, 9, 7, 10, 1) Rect(3, 9, 10, 10, 1)"},
      {"\u2503", 10, 20, "Rect(4, 0, 6, 12, 1) Rect(4, 8, 6, 20, 1)"},
      {"\u2551", 10, 20, "Rect(3, 0, 4, 12, 1) Rect(5, 0, 6, 12, 1) Rect(3, 8, 4, 20, 1) Rect(5, 8, 6, 20, 1)"},
      {"\u256D", 10, 20, "Curve(4.5, 20, 4.5, 9.5, 10, 9.5, 1)"},
      {"\u256E", 10, 20, "Curve(4.5, 20, 4.5, 9.5, 0, 9.5, 1)"},
      {"\u256F", 10, 20, "Curve(4.5, 0, 4.5, 9.5, 0, 9.5, 1)"},
      {"\u2570", 10, 20, "Curve(4.5, 0, 4.5, 9.5, 10, 9.5, 1)"},
      {"\u2584", 10, 20, "Rect(0, 10, 10, 20, 1)"},
      {"\u2592", 10, 20, "Rect(0, 0, 10, 20, 0.5)"},
      {"\u2588", 10, 20, "Rect(0, 0, 10, 20, 1)"},
      {"\u2594", 10, 20, "Rect(0, 0, 10, 2.5, 1)"},
      {"\u2595", 10, 20, "Rect(8.75, 0, 10, 20, 1)"},
      {"\u259A", 10, 20, "Rect(0, 0, 5, 10, 1) Rect(5, 10, 10, 20, 1)"},
      {"\u259F", 10, 20, "Rect(5, 0, 10, 10, 1) Rect(0, 10, 5, 20, 1) Rect(5, 10, 10, 20, 1)"},
      {"\u253C", 10, 20, "Rect(4, 0, 5, 12, 1) Rect(4, 8, 5, 20, 1) Rect(0, 9, 7, 10, 1) Rect(3, 9, 10, 10, 1)"},
      {"\u2574", 10, 20, "Rect(0, 9, 7, 10, 1)"},
      {"\u2580", 7.5f, 15.25f, "Rect(0, 0, 7.5, 8, 1)"},
      {"\u258C", 7.5f, 15.25f, "Rect(0, 0, 3.75, 15.25, 1)"},
      {"\u2590", 7.5f, 15.25f, "Rect(4, 0, 7.5, 15.25, 1)"},
      {"\u2504", 10, 20, ""},
      {"\u2571", 10, 20, ""},
      {"\u257F", 10, 20, ""},
      {"ab", 10, 20, ""},
      {"\u2500\u2500", 10, 20, ""},
      {"", 10, 20, ""},
      {"a", 10, 20, ""},
  };
  for (const Row& r : rows) EXPECT_EQ(show(vt_sprite(r.ch, r.w, r.h)), r.expected) << r.ch;
  EXPECT_FALSE(vt_sprite("\u2500", 7, 15).empty());
}

TEST(VtSprite, EverySpriteCharacterHasShapesAndOddSizesRunWithoutFault) {
  const float nan = std::nanf("");
  int sprites = 0;
  for (char32_t c = 0x2500; c <= 0x259F; ++c) {
    std::string ch;
    // Spells the character as three UTF-8 bytes: 0x2500 becomes E2 94 80.
    ch += static_cast<char>(0xE0 | c >> 12);
    ch += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    ch += static_cast<char>(0x80 | (c & 0x3F));
    const bool sprite = vt_pane::is_sprite(ch);
    // A character that is_sprite accepts but vt_sprite has no shapes for would be marked as a
    // sprite with nothing to draw.
    EXPECT_EQ(!vt_sprite(ch, 9, 18).empty(), sprite) << std::hex << static_cast<uint32_t>(c);
    sprites += sprite;
    // The results for odd sizes are not looked at; the calls only have to return.
    vt_sprite(ch, nan, nan);
    vt_sprite(ch, 0, 0);
    vt_sprite(ch, -3, 1e30f);
  }
  EXPECT_EQ(sprites, 32 + 41);
}

vt_pane::grid::Frame frame_of(std::vector<vt_pane::grid::Cell> cells) {
  vt_pane::grid::Frame f;
  // Taken before the move below, which may leave the vector empty.
  f.cols = static_cast<uint16_t>(cells.size());
  f.rows = 1;
  f.cells = std::move(cells);
  f.foreground = 0xAAAAAA;
  f.background = 0x111111;
  return f;
}

// A wide character has width 2 and is followed by an empty cell of width 0.
vt_pane::grid::Cell cell(std::string text, uint8_t width = 1) {
  vt_pane::grid::Cell c;
  c.text = std::move(text);
  c.width = width;
  return c;
}

std::string show(const std::vector<VtRun>& runs) {
  std::ostringstream out;
  for (const VtRun& r : runs) {
    out << r.x << "+" << r.cells << ":" << r.text << (r.sprite ? "*" : "") << " ";
  }
  std::string s = out.str();
  if (!s.empty()) s.pop_back();
  return s;
}

TEST(RunsOf, MergesCellsThatDrawAlike) {
  const auto runs_for = [](std::vector<vt_pane::grid::Cell> cells) {
    const auto f = frame_of(std::move(cells));
    return show(vt_pane::runs_of(f.row(0), f));
  };
  // A cell with no text draws as a space and joins its neighbours.
  EXPECT_EQ(runs_for({cell("a"), cell("b"), cell(""), cell(""), cell("")}), "0+5:ab   ");
  // The wide character is a run of its own over two cells; its width-0 follower adds nothing, so
  // "x" starts at 4.
  EXPECT_EQ(runs_for({cell("a"), cell("b"), cell("\u4e2d", 2), cell("", 0), cell("x")}), "0+2:ab 2+2:\u4e2d 4+1:x");
  EXPECT_EQ(runs_for({cell("a"), cell("\u2500"), cell("b")}), "0+1:a 1+1:\u2500* 2+1:b");
  // Sprites are never joined, not even two of the same.
  EXPECT_EQ(runs_for({cell("\u2500"), cell("\u2500")}), "0+1:\u2500* 1+1:\u2500*");
  // A letter with a combining mark also stands alone, and the plain letters after it start a new
  // run.
  EXPECT_EQ(runs_for({cell("e\u0301"), cell("x"), cell("y")}), "0+1:e\u0301 1+2:xy");
  auto selected = cell("b");
  selected.selected = true;
  EXPECT_EQ(runs_for({cell("a"), selected, cell("c")}), "0+1:a 1+1:b 2+1:c");
  auto hidden = cell("s");
  hidden.invisible = true;
  // Hidden text becomes a blank in the same colours, so it does not break the run.
  EXPECT_EQ(runs_for({cell("a"), hidden}), "0+2:a ");
}

TEST(RunsOf, Colours) {
  auto inverse = cell("i");
  inverse.inverse = true;
  auto coloured = cell("c");
  coloured.fg = 0x010203;
  // With inverse, the cell's own foreground becomes the background, and the text takes the frame's
  // background.
  coloured.inverse = true;
  auto selected = cell("s");
  selected.fg = 0x010203;
  // Selection colours win over the cell's own foreground.
  selected.selected = true;
  const auto f = frame_of({inverse, coloured, selected, cell("d")});
  const auto runs = vt_pane::runs_of(f.row(0), f);
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_EQ(runs[0].fg, 0x111111u);
  EXPECT_EQ(runs[0].bg, 0xAAAAAAu);
  EXPECT_EQ(runs[1].fg, 0x111111u);
  EXPECT_EQ(runs[1].bg, 0x010203u);
  EXPECT_EQ(runs[2].fg, 0xCDD6F4u);
  EXPECT_EQ(runs[2].bg, 0x585B70u);
  EXPECT_EQ(runs[3].fg, 0xAAAAAAu);
  EXPECT_EQ(runs[3].bg, 0x111111u);
}

}  // namespace
}  // namespace kestrin
