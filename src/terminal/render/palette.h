// The renderer's two palettes: every colour of its output comes from one of them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "src/terminal/render/terminal_render.api.h"

namespace kestrin::terminal_render {

TerminalPalette palette_dark();
TerminalPalette palette_light();
// The palette's ANSI colour i without its alpha byte; 0 when it lists fewer colours.
uint32_t ansi_rgb(const TerminalPalette& palette, std::size_t i);

}  // namespace kestrin::terminal_render
