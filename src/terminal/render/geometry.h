// A technical line laid out on the terminal's cell grid: backgrounds, block
// elements as exact rectangles, and runs of text; and the hanging indent at
// which a wrapped line continues.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "src/terminal/render/terminal_render.api.h"

namespace kestrin::terminal_render {

uint32_t hanging_indent(const std::vector<Span>& spans);
// The rectangles of a block element (U+2580 to U+259F); empty for any other character.
std::vector<CellRect> block_rects(char32_t c);
LineGeometry line_geometry(const std::vector<Span>& spans, std::optional<uint32_t> line_colour,
                           std::optional<uint32_t> row_background, uint32_t cols, const CellMetrics& metrics,
                           uint32_t default_fg);

}  // namespace kestrin::terminal_render
