// Classification: the kept lines cut into blocks, each an assistant message
// (prose) or anything else (technical).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/terminal/render/lines.h"

namespace kestrin::terminal_render {

std::vector<RawBlock> classify_blocks(std::vector<std::string> lines, std::vector<std::optional<LineStyle>> styles);

// A tool call such as "Read(src/main.rs)" after the assistant bullet.
bool is_tool_call_after_bullet(std::string_view text);

}  // namespace kestrin::terminal_render
