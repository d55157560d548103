#include "src/terminal/render/layout.h"

#include <cstdint>
#include <limits>

namespace kestrin {
namespace {

constexpr uint32_t kMinCols = 80;
constexpr uint32_t kMinRows = 24;
constexpr float kFontSize = 11.0f;
// One character of the terminal font: 0.6 em of 11 dp. Columns divide by the
// nearest f32 to 6.6; the cell width is the f32 product (6.6000004).
constexpr float kColumnWidth = 6.6f;
constexpr float kCellWidth = kFontSize * 0.6f;
// The web client's line height, the f32 product 11 x 1.3 (14.299999).
constexpr float kRowHeight = kFontSize * 1.3f;
constexpr float kLineHeight = 14.5f;
constexpr float kSidePadding = 32.0f;

// The integer part of a non-negative value; NaN and negatives give 0, values
// beyond the u32 range its maximum.
uint32_t saturating_count(float value) {
  if (!(value > 0.0f)) return 0;
  if (value >= 4294967296.0f) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(value);
}

}  // namespace

std::vector<TermKey> terminal_key_bar() {
  return {{"\u2191", "Up"}, {"\u2193", "Down"}, {"TAB", "Tab"}, {"\u23CE", "Enter"}, {"ESC", "Escape"},
          {"|", ""},        {"Y", "y"},         {"N", "n"},     {"|", ""},          {"1", "1"},
          {"2", "2"},       {"3", "3"},         {"4", "4"}};
}

TermGridSize terminal_grid_size(float width, float height) {
  const uint32_t cols = saturating_count((width - kSidePadding) / kColumnWidth);
  const uint32_t rows = saturating_count(height / kRowHeight);
  return TermGridSize{cols < kMinCols ? kMinCols : cols, rows < kMinRows ? kMinRows : rows};
}

CellMetrics terminal_cell_metrics(float baseline) { return CellMetrics{kCellWidth, kLineHeight, baseline}; }

}  // namespace kestrin
