// Classification: the kept lines cut into blocks, each an assistant message
// (prose) or anything else (technical).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/terminal/render/lines.h"

namespace kestrin::terminal_render {

// Where a block begins among the kept lines, and whether it is prose; it ends where the next begins.
struct BlockStart {
  std::size_t line;
  bool prose;
};
std::vector<BlockStart> block_starts(std::span<const std::string_view> lines);

std::vector<RawBlock> classify_blocks(std::vector<std::string> lines, std::vector<std::optional<LineStyle>> styles);

// A tool call such as "Read(src/main.rs)" after the assistant bullet.
bool is_tool_call_after_bullet(std::string_view text);

}  // namespace kestrin::terminal_render
