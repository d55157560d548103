/*
 * Draws box-drawing and block characters as rectangles and curves sized to the cell, so that
 * neighbouring cells join up. is_sprite decides which texts are drawn this way, and vt_sprite
 * produces the shapes, decoding the text with the same helper. Blocks are computed from the code
 * point, while lines come from a table giving the weight of the arm on each side of the cell.
 * Coordinates start at the cell's top left corner, with y growing downwards.
 */
#include "src/terminal/vt_sprite.h"

#include <cmath>
#include <cstdint>

namespace kestrin {

namespace vt_pane {

namespace {

// The one code point of `text`, or none when it holds anything else.
std::optional<char32_t> single_character(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  std::size_t len;
  char32_t cp;
  if (b(0) < 0x80) {
    len = 1;
    cp = b(0);
  } else if ((b(0) & 0xE0) == 0xC0) {
    len = 2;
    cp = b(0) & 0x1F;
  } else if ((b(0) & 0xF0) == 0xE0) {
    len = 3;
    cp = b(0) & 0x0F;
  } else if ((b(0) & 0xF8) == 0xF0) {
    len = 4;
    cp = b(0) & 0x07;
  } else {
    return std::nullopt;
  }
  // Comparing with the whole size rejects both a cut-off sequence and a character followed by
  // anything more, such as a combining mark.
  if (text.size() != len) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: E2 94 80 goes from 2 to 0x94 to 0x2500.
    cp = cp << 6 | (b(i) & 0x3F);
  }
  return cp;
}

bool is_rounded_corner(char32_t c) { return c >= 0x256D && c <= 0x2570; }
bool is_block(char32_t c) { return c >= 0x2580 && c <= 0x259F; }

using A = Arm;

// The arms are in the order up, right, down, left, which box_shapes relies on when it unpacks
// them. 0x250C, a top left corner, has right and down.
struct ArmRow {
  char32_t ch;
  std::array<Arm, 4> arms;
};

// A line character missing from this table is not a sprite, except the rounded corners, which are
// drawn as curves.
constexpr ArmRow kArms[] = {
    {0x2500, {A::None, A::Light, A::None, A::Light}},    {0x2501, {A::None, A::Heavy, A::None, A::Heavy}},
    {0x2502, {A::Light, A::None, A::Light, A::None}},    {0x2503, {A::Heavy, A::None, A::Heavy, A::None}},
    {0x250C, {A::None, A::Light, A::Light, A::None}},    {0x250F, {A::None, A::Heavy, A::Heavy, A::None}},
    {0x2510, {A::None, A::None, A::Light, A::Light}},    {0x2513, {A::None, A::None, A::Heavy, A::Heavy}},
    {0x2514, {A::Light, A::Light, A::None, A::None}},    {0x2517, {A::Heavy, A::Heavy, A::None, A::None}},
    {0x2518, {A::Light, A::None, A::None, A::Light}},    {0x251B, {A::Heavy, A::None, A::None, A::Heavy}},
    {0x251C, {A::Light, A::Light, A::Light, A::None}},   {0x2523, {A::Heavy, A::Heavy, A::Heavy, A::None}},
    {0x2524, {A::Light, A::None, A::Light, A::Light}},   {0x252B, {A::Heavy, A::None, A::Heavy, A::Heavy}},
    {0x252C, {A::None, A::Light, A::Light, A::Light}},   {0x2533, {A::None, A::Heavy, A::Heavy, A::Heavy}},
    {0x2534, {A::Light, A::Light, A::None, A::Light}},   {0x253B, {A::Heavy, A::Heavy, A::None, A::Heavy}},
    {0x253C, {A::Light, A::Light, A::Light, A::Light}},  {0x254B, {A::Heavy, A::Heavy, A::Heavy, A::Heavy}},
    {0x2550, {A::None, A::Double, A::None, A::Double}},  {0x2551, {A::Double, A::None, A::Double, A::None}},
    {0x2554, {A::None, A::Double, A::Double, A::None}},  {0x2557, {A::None, A::None, A::Double, A::Double}},
    {0x255A, {A::Double, A::Double, A::None, A::None}},  {0x255D, {A::Double, A::None, A::None, A::Double}},
    {0x2560, {A::Double, A::Double, A::Double, A::None}}, {0x2563, {A::Double, A::None, A::Double, A::Double}},
    {0x2566, {A::None, A::Double, A::Double, A::Double}}, {0x2569, {A::Double, A::Double, A::None, A::Double}},
    {0x256C, {A::Double, A::Double, A::Double, A::Double}}, {0x2574, {A::None, A::None, A::None, A::Light}},
    {0x2575, {A::Light, A::None, A::None, A::None}},     {0x2576, {A::None, A::Light, A::None, A::None}},
    {0x2577, {A::None, A::None, A::Light, A::None}},
};

// Rounds halves away from zero, in f32.
float round_half_away(float v) { return std::round(v); }

VtShape rect(float x0, float y0, float x1, float y1, float alpha = 1.0f) {
  return VtShape{VtShape::Rect{x0, y0, x1, y1, alpha}};
}

void block_shapes(char32_t c, float w, float h, std::vector<VtShape>& out) {
  // The middle is rounded once and used by both halves, so they meet with no gap or overlap: a
  // width of 9 gives 5, with the left part from 0 to 5 and the right from 5 to 9.
  const float hw = round_half_away(w * 0.5f), hh = round_half_away(h * 0.5f);
  if (c == 0x2580) {
    out.push_back(rect(0, 0, w, hh));
  } else if (c >= 0x2581 && c <= 0x2588) {
    // Counts eighths up from the bottom. For 0x2583 n is 3, and a height of 16 starts the
    // rectangle at 16 - 6 = 10.
    const float n = static_cast<float>(c - 0x2580);
    out.push_back(rect(0, h + (h * n) * -0.125f, w, h));
  } else if (c >= 0x2589 && c <= 0x258F) {
    // Here the code points run from wide to narrow, so the count is taken back from 0x2590: 0x258A
    // gives 6 eighths.
    const float n = static_cast<float>(0x2590 - c);
    out.push_back(rect(0, 0, w * n * 0.125f, h));
  } else if (c == 0x2590) {
    out.push_back(rect(hw, 0, w, h));
  } else if (c >= 0x2591 && c <= 0x2593) {
    // The three shades cover the whole cell at 0.25, 0.5 and 0.75 alpha.
    out.push_back(rect(0, 0, w, h, 0.25f * static_cast<float>(c - 0x2590)));
  } else if (c == 0x2594) {
    out.push_back(rect(0, 0, w, h * 0.125f));
  } else if (c == 0x2595) {
    out.push_back(rect(w - w * 0.125f, 0, w, h));
  } else {
    // Quadrants: bits upper left 1, upper right 2, lower left 4, lower right 8.
    static constexpr std::uint8_t kLit[] = {4, 8, 1, 1 | 4 | 8, 1 | 8, 1 | 2 | 4, 1 | 2 | 8, 2, 2 | 4, 2 | 4 | 8};
    // The branches above leave only 0x2596 to 0x259F, which index the ten entries; the caller must
    // have checked is_block. 0x259A picks 1 | 8, the upper left and lower right quarters.
    const std::uint8_t lit = kLit[c - 0x2596];
    if (lit & 1) out.push_back(rect(0, 0, hw, hh));
    if (lit & 2) out.push_back(rect(hw, 0, w, hh));
    if (lit & 4) out.push_back(rect(0, hh, hw, h));
    if (lit & 8) out.push_back(rect(hw, hh, w, h));
  }
}

void box_shapes(char32_t c, float w, float h, std::vector<VtShape>& out) {
  // A light stroke is an eighth of the width in whole units, and at least 1 so that it does not
  // vanish in a small cell.
  const float t = std::max(round_half_away(w * 0.125f), 1.0f);
  const float px = std::floor((w - t) / 2), py = std::floor((h - t) / 2);
  const float cx = std::floor(w / 2), cy = std::floor(h / 2);
  // Arms run this far past the middle, so the strokes meeting at a corner overlap even when
  // doubled. With w = 8 and t = 1, the left arm covers 0 to 6 and the right one 2 to 8.
  const float e = t + 1;
  if (is_rounded_corner(c)) {
    // The curve runs along the centre line of a light stroke, so it lines up with straight lines
    // in the cells beside it.
    const float mx = px + t / 2, my = py + t / 2;
    // The code point picks the two edges the curve joins: 0x256D runs from the bottom edge to the
    // right one, 0x256F from the top to the left.
    const float y0 = (c == 0x256D || c == 0x256E) ? h : 0;
    const float x1 = (c == 0x256D || c == 0x2570) ? w : 0;
    out.push_back(VtShape{VtShape::Curve{mx, y0, mx, my, x1, my, t}});
    return;
  }
  const auto arms = box_arms(c);
  // vt_sprite passes on the whole line-drawing range, so a character without a table row ends here
  // with no shapes.
  if (!arms) return;
  // Heavy strokes are 2t thick and need their own starting point to be centred.
  const float hx = std::floor((w - 2 * t) / 2), hy = std::floor((h - 2 * t) / 2);
  // Vertical arms span [y0, y1), horizontal arms [x0, x1).
  const auto vertical = [&](Arm arm, float y0, float y1) {
    if (arm == Arm::Light) out.push_back(rect(px, y0, px + t, y1));
    if (arm == Arm::Heavy) out.push_back(rect(hx, y0, hx + 2 * t, y1));
    if (arm == Arm::Double) {
      // A double line is two light strokes with a gap of t between them, just where a single light
      // stroke would lie.
      out.push_back(rect(px - t, y0, px, y1));
      out.push_back(rect(px + t, y0, px + 2 * t, y1));
    }
  };
  const auto horizontal = [&](Arm arm, float x0, float x1) {
    if (arm == Arm::Light) out.push_back(rect(x0, py, x1, py + t));
    if (arm == Arm::Heavy) out.push_back(rect(x0, hy, x1, hy + 2 * t));
    if (arm == Arm::Double) {
      out.push_back(rect(x0, py - t, x1, py));
      out.push_back(rect(x0, py + t, x1, py + 2 * t));
    }
  };
  const auto [up, right, down, left] = *arms;
  vertical(up, 0, cy + e);
  vertical(down, cy - e, h);
  horizontal(left, 0, cx + e);
  horizontal(right, cx - e, w);
}

}  // namespace

std::optional<std::array<Arm, 4>> box_arms(char32_t ch) {
  for (const ArmRow& row : kArms) {
    if (row.ch == ch) return row.arms;
  }
  // Rounded corners also end here, which is why is_sprite asks about them separately.
  return std::nullopt;
}

bool is_sprite(std::string_view text) {
  const auto c = single_character(text);
  // The range test comes first, so ordinary text is settled without a search through the table.
  return c && *c >= 0x2500 && *c <= 0x259F && (is_block(*c) || is_rounded_corner(*c) || box_arms(*c));
}

}  // namespace vt_pane

std::vector<VtShape> vt_sprite(std::string ch, float w, float h) {
  std::vector<VtShape> out;
  const auto c = vt_pane::single_character(ch);
  // Text that is not a single drawable character gives an empty list.
  if (!c) return out;
  if (vt_pane::is_block(*c)) vt_pane::block_shapes(*c, w, h, out);
  else if (*c >= 0x2500 && *c <= 0x257F) vt_pane::box_shapes(*c, w, h, out);
  return out;
}

bool vt_available() { return true; }

}  // namespace kestrin
