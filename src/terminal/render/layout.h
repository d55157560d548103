// The terminal layout functions every shell shares: the key bar, the grid
// size the remote terminal is told, and the cell metrics of the terminal font.
#pragma once

#include <vector>

#include "src/terminal/render/terminal_render.api.h"

namespace kestrin {

std::vector<TermKey> terminal_key_bar();
TermGridSize terminal_grid_size(float width, float height);
CellMetrics terminal_cell_metrics(float baseline);

}  // namespace kestrin
