// Technical blocks: tool calls and output, diffs, menus and questions as
// monospace visual lines, with headings, rules, pipe tables and code fences.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/terminal/render/highlight.h"
#include "src/terminal/render/lines.h"
#include "src/terminal/render/terminal_render.api.h"

namespace kestrin::terminal_render {

std::vector<TermLine> render_technical(const std::vector<std::string>& lines, Highlighter& highlighter,
                                       const TerminalPalette& palette,
                                       const std::vector<std::optional<LineStyle>>& styles);

// The cells of one markdown table line.
std::vector<std::string> parse_cells(std::string_view line);

}  // namespace kestrin::terminal_render
