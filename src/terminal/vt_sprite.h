// Box-drawing and block characters drawn from exact shapes instead of the
// font, so lines meet across cells: which characters are sprites, the arms of
// the line characters, and the shapes of one character in a cell.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/terminal/vt_pane.api.h"

namespace kestrin {

namespace vt_pane {

enum class Arm : std::uint8_t { None, Light, Heavy, Double };

// Up, right, down, left; none for characters not built from arms.
std::optional<std::array<Arm, 4>> box_arms(char32_t ch);

// Whether a cell's text is exactly one sprite character.
bool is_sprite(std::string_view text);

}  // namespace vt_pane

// The shapes that draw `ch` in a w x h pixel cell; empty when the font draws it.
std::vector<VtShape> vt_sprite(std::string ch, float w, float h);

// This build carries the emulator.
bool vt_available();

}  // namespace kestrin
