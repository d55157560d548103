// One row of grid cells to the runs a shell draws: neighbouring narrow cells
// that draw alike merge; wide, sprite and multi-character cells stand alone.
#pragma once

#include <span>
#include <vector>

#include "src/terminal/vt_engine.h"
#include "src/terminal/vt_pane.api.h"

namespace kestrin::vt_pane {

// Selected cells draw in these colours, whatever their own.
inline constexpr std::uint32_t kSelectionForeground = 0xCDD6F4;
inline constexpr std::uint32_t kSelectionBackground = 0x585B70;

// The cells of one row, left to right; the frame gives the default colours.
std::vector<VtRun> runs_of(std::span<const grid::Cell> cells, const grid::Frame& frame);

}  // namespace kestrin::vt_pane
