/*
 * Turns styled spans into rectangles and text runs placed on a grid of equal cells.
 * line_geometry() first makes one cell per decoded character and gives it a row and column,
 * wrapping at the column limit and continuing at the indent from hanging_indent(). Three passes
 * over the cells then yield merged backgrounds, rectangles for block elements and text runs for
 * the rest. Placement has to finish first, because the passes read the positions and backgrounds
 * it settles.
 */
#include "src/terminal/render/geometry.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "src/terminal/render/text.h"

namespace kestrin::terminal_render {
namespace {

constexpr std::size_t kIndentSample = 40;
constexpr std::size_t kMaxIndent = 24;
constexpr char32_t kBlackOpaque = 0xFF000000;
constexpr std::u32string_view kMarkers = U"\u23BF\u25CF\u276F\u273B\u2736\u2722\u2733\u2502\u2022\u00B7*+-\u203A\u25B8\u23FA";

struct Cell {
  char32_t cp;
  std::size_t bytes_at;  // where the character starts in its span's text
  std::size_t bytes_len;
  const Span* span;
  std::optional<uint32_t> background;
  uint32_t row;
  uint32_t col;
};

std::vector<char32_t> chars_of(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t at = 0; at < text.size();) {
    const Decoded d = decode_at(text, at);
    out.push_back(d.cp);
    at += d.len;
  }
  return out;
}

CellRect rect(float x0, float y0, float x1, float y1, float alpha = 1.0f) { return CellRect{x0, y0, x1, y1, alpha}; }

const CellRect kUpperLeft = rect(0, 0, 0.5f, 0.5f);
const CellRect kUpperRight = rect(0.5f, 0, 1, 0.5f);
const CellRect kLowerLeft = rect(0, 0.5f, 0.5f, 1);
const CellRect kLowerRight = rect(0.5f, 0.5f, 1, 1);

uint32_t resolved(const Span* span, std::optional<uint32_t> line_colour, uint32_t default_fg) {
  if (span->style.color) return *span->style.color;
  return line_colour.value_or(default_fg);
}

// Compares the cells' own backgrounds, not their spans', since placement may have cleared them.
// Neighbouring spans that look the same can thus share a run.
bool same_look(const Cell& a, const Cell& b) {
  const SpanStyleSpec& x = a.span->style;
  const SpanStyleSpec& y = b.span->style;
  return x.color == y.color && a.background == b.background && x.bold == y.bold && x.italic == y.italic &&
         x.code == y.code && x.underline == y.underline;
}

}  // namespace

uint32_t hanging_indent(const std::vector<Span>& spans) {
  std::vector<char32_t> chars;
  for (const Span& span : spans) {
    for (const char32_t c : chars_of(span.text)) chars.push_back(c);
    if (chars.size() > kIndentSample) break;
  }
  if (chars.empty()) return 0;
  std::size_t i = 0;
  while (i < chars.size() && chars[i] == U' ') ++i;
  // For "  - item" the two spaces and the marker lead to k = 4, so wrapped text starts under the
  // "i". Without a marker the leading spaces alone count.
  std::size_t indent = i;
  if (i < chars.size() && kMarkers.find(chars[i]) != std::u32string_view::npos) {
    std::size_t k = i + 1;
    while (k < chars.size() && chars[k] == U' ') ++k;
    indent = k < chars.size() ? k : chars.size();
  }
  // Nothing follows the spaces or marker in the sample, so there is no text to align with and the
  // line wraps to column 0.
  if (indent >= chars.size()) return 0;
  return static_cast<uint32_t>(std::min(indent, kMaxIndent));
}

std::vector<CellRect> block_rects(char32_t c) {
  if (c == 0x2580) return {rect(0, 0, 1, 0.5f)};
  if (c >= 0x2581 && c <= 0x2588) {
    // Eighths filled from the bottom: U+2584 gives n = 4 and a top edge at 0.5, U+2588 gives n = 8
    // and the whole cell.
    const float n = static_cast<float>(c - 0x2580);
    return {rect(0, 1 - n / 8, 1, 1)};
  }
  if (c >= 0x2589 && c <= 0x258F) {
    // These code points run from wide to narrow, so the count goes back from U+2590: U+2589 gives
    // 7 eighths, U+258F gives 1.
    const float n = static_cast<float>(0x2590 - c);
    return {rect(0, 0, n / 8, 1)};
  }
  switch (c) {
    case 0x2590: return {rect(0.5f, 0, 1, 1)};
    case 0x2591: return {rect(0, 0, 1, 1, 0.25f)};
    case 0x2592: return {rect(0, 0, 1, 1, 0.5f)};
    case 0x2593: return {rect(0, 0, 1, 1, 0.75f)};
    case 0x2594: return {rect(0, 0, 1, 0.125f)};
    case 0x2595: return {rect(0.875f, 0, 1, 1)};
    case 0x2596: return {kLowerLeft};
    case 0x2597: return {kLowerRight};
    case 0x2598: return {kUpperLeft};
    case 0x2599: return {kUpperLeft, kLowerLeft, kLowerRight};
    case 0x259A: return {kUpperLeft, kLowerRight};
    case 0x259B: return {kUpperLeft, kUpperRight, kLowerLeft};
    case 0x259C: return {kUpperLeft, kUpperRight, kLowerRight};
    case 0x259D: return {kUpperRight};
    case 0x259E: return {kUpperRight, kLowerLeft};
    case 0x259F: return {kUpperRight, kLowerLeft, kLowerRight};
    default: return {};
  }
}

LineGeometry line_geometry(const std::vector<Span>& spans, std::optional<uint32_t> line_colour,
                           std::optional<uint32_t> row_background, uint32_t cols, const CellMetrics& metrics,
                           uint32_t default_fg) {
  if (cols < 1) cols = 1;
  uint32_t hang = hanging_indent(spans);
  // An indent at or past the limit would carry col beyond the equality test below, and the rest of
  // the line would run on without wrapping.
  if (hang >= cols) hang = 0;

  bool has_blocks = false;
  std::vector<Cell> cells;
  for (const Span& span : spans) {
    for (std::size_t at = 0; at < span.text.size();) {
      const Decoded d = decode_at(span.text, at);
      has_blocks = has_blocks || is_block_element(d.cp);
      cells.push_back(Cell{d.cp, at, d.len, &span, span.style.background, 0, 0});
      at += d.len;
    }
  }
  uint32_t row = 0;
  uint32_t col = 0;
  for (Cell& cell : cells) {
    // Tested before a cell is placed, so a line that exactly fills its last row opens no empty
    // one. With 80 columns and an indent of 4, character 81 lands in row 1, column 4.
    if (col == cols) {
      ++row;
      col = hang;
    }
    cell.row = row;
    cell.col = col++;
    // In a line with block elements, opaque black cell backgrounds are dropped, which leaves the
    // row background uncovered there.
    if (has_blocks && cell.background == kBlackOpaque) cell.background.reset();
  }

  const float cw = metrics.cell_width;
  const float lh = metrics.line_height;
  LineGeometry out;
  out.rows = row + 1;
  if (row_background) {
    // These go in ahead of the cell backgrounds, so drawing the list in order keeps the cells'
    // colours on top.
    for (uint32_t r = 0; r < out.rows; ++r)
      out.backgrounds.push_back(DpRect{0, lh * static_cast<float>(r), cw * static_cast<float>(cols), lh, *row_background});
  }
  for (std::size_t k = 0; k < cells.size();) {
    // Columns are consecutive within a row, so end - k is the width in cells. The row test splits
    // a wrapped background into one rectangle per row.
    std::size_t end = k + 1;
    while (end < cells.size() && cells[end].row == cells[k].row && cells[end].background == cells[k].background) ++end;
    if (cells[k].background) {
      out.backgrounds.push_back(DpRect{cw * static_cast<float>(cells[k].col), lh * static_cast<float>(cells[k].row),
                                       cw * static_cast<float>(end - k), lh, *cells[k].background});
    }
    k = end;
  }
  for (const Cell& cell : cells) {
    if (!is_block_element(cell.cp)) continue;
    const uint32_t c = resolved(cell.span, line_colour, default_fg);
    for (const CellRect& r : block_rects(cell.cp)) {
      // The shade scales the colour's own alpha: U+2592 with an opaque colour gives 0.5 x 255 =
      // 127.5, rounded to 128.
      const float a = std::round(r.alpha * static_cast<float>(c >> 24));
      const auto alpha = static_cast<uint32_t>(std::clamp(a, 0.0f, 255.0f));
      out.glyphs.push_back(DpRect{cw * static_cast<float>(cell.col) + cw * r.x0,
                                  lh * static_cast<float>(cell.row) + lh * r.y0, cw * (r.x1 - r.x0),
                                  lh * (r.y1 - r.y0), alpha << 24 | (c & 0xFFFFFFu)});
    }
  }
  for (std::size_t k = 0; k < cells.size();) {
    if (is_block_element(cells[k].cp)) {
      ++k;
      continue;
    }
    std::size_t end = k + 1;
    while (end < cells.size() && !is_block_element(cells[end].cp) && cells[end].row == cells[k].row &&
           same_look(cells[end], cells[k]))
      ++end;
    std::string text;
    bool visible = false;
    for (std::size_t j = k; j < end; ++j) {
      text.append(cells[j].span->text, cells[j].bytes_at, cells[j].bytes_len);
      visible = visible || !is_js_space(cells[j].cp);
    }
    const SpanStyleSpec& s = cells[k].span->style;
    // Blank text yields no run unless underlined; its background was handled above.
    if (visible || s.underline) {
      out.runs.push_back(DpTextRun{cw * static_cast<float>(cells[k].col),
                                   metrics.baseline + lh * static_cast<float>(cells[k].row), cells[k].row,
                                   cells[k].col, static_cast<uint32_t>(end - k), std::move(text),
                                   resolved(cells[k].span, line_colour, default_fg),
                                   s.bold, s.italic, s.underline, s.code});
    }
    k = end;
  }
  out.width = cw * static_cast<float>(cols);
  out.height = lh * static_cast<float>(out.rows);
  return out;
}

}  // namespace kestrin::terminal_render
