// Span utilities shared by the prose and technical renderers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "src/terminal/ansi.h"
#include "src/terminal/render/terminal_render.api.h"

namespace kestrin::terminal_render {

inline Span plain_span(std::string text) { return Span{std::move(text), SpanStyleSpec{}}; }

// Appends to the last span when it has exactly the same style, else adds a span.
void add_merged(std::vector<Span>& spans, std::string_view text, const SpanStyleSpec& style);
// One span per run with text, styles resolved against the palette, merged.
std::vector<Span> ansi_spans(const std::vector<AnsiRun>& runs, const TerminalPalette& palette);
// White space (TAB, LF, FF, CR, space) collapsed as a web page collapses
// normal text, across span borders; leading and trailing white space vanish.
std::vector<Span> css_collapse(const std::vector<Span>& spans);
// Every run of space-set characters as one space.
std::string collapse_js_space(std::string_view text);
// The text split at LF without a final empty piece; "" gives no lines.
std::vector<std::string> visual_lines(std::string_view text);

}  // namespace kestrin::terminal_render
