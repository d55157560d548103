// Prose blocks: one assistant message as paragraphs, lists, headings, rules,
// quotes, code fences, box-drawing tables and preformatted lines.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "src/terminal/render/highlight.h"
#include "src/terminal/render/lines.h"
#include "src/terminal/render/terminal_render.api.h"

namespace kestrin::terminal_render {

// `styles` may be shorter than `lines`: the lines past its end have no style.
std::vector<ProseItem> render_prose(std::span<const std::string_view> lines, Highlighter& highlighter,
                                    const TerminalPalette& palette, std::span<const std::optional<LineStyle>> styles);

}  // namespace kestrin::terminal_render
