// Technical blocks: tool calls and output, diffs, menus and questions as
// monospace visual lines, with headings, rules, pipe tables and code fences.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/terminal/render/highlight.h"
#include "src/terminal/render/lines.h"
#include "src/terminal/render/terminal_render.api.h"

namespace kestrin::terminal_render {

// Takes a technical block's lines in order, each as soon as it is settled.
class LineSink {
 public:
  virtual void put(TermLine line) = 0;

 protected:
  ~LineSink() = default;
};

// `styles` may be shorter than `lines`: the lines past its end have no style.
void render_technical(std::span<const std::string_view> lines, Highlighter& highlighter, const TerminalPalette& palette,
                      std::span<const std::optional<LineStyle>> styles, LineSink& out);
std::vector<TermLine> render_technical(std::span<const std::string_view> lines, Highlighter& highlighter,
                                       const TerminalPalette& palette,
                                       std::span<const std::optional<LineStyle>> styles);

// The cells of one markdown table line.
std::vector<std::string> parse_cells(std::string_view line);

}  // namespace kestrin::terminal_render
