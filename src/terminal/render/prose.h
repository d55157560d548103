// Prose blocks: one assistant message as paragraphs, lists, headings, rules,
// quotes, code fences, box-drawing tables and preformatted lines.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "src/terminal/render/highlight.h"
#include "src/terminal/render/lines.h"
#include "src/terminal/render/terminal_render.api.h"

namespace kestrin::terminal_render {

std::vector<ProseItem> render_prose(const std::vector<std::string>& lines, Highlighter& highlighter,
                                    const TerminalPalette& palette,
                                    const std::vector<std::optional<LineStyle>>& styles);

}  // namespace kestrin::terminal_render
