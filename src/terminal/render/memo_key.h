// The render memo's key: a block's kind, lines and colours written out compactly (a block of many empty lines takes
// a byte a line, not a string each). The memo is a vesk::kit::KeyedMap, so crafted snapshots cannot make keys
// collide. Two blocks have the same key exactly when they have the same kind, lines and colours.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "src/terminal/render/lines.h"

namespace kestrin::terminal_render {

// `styles` may be shorter than `lines`, or end in unstyled lines: a block lists colours up to its last styled line.
std::string block_key(bool prose, std::span<const std::string_view> lines, std::span<const std::optional<LineStyle>> styles);

}  // namespace kestrin::terminal_render
