/*
 * Turns runs of ANSI-styled text into spans with resolved styles, and normalises white space and
 * line breaks. ansi_spans resolves a run's style against the palette and hands the text to
 * add_merged, which css_collapse uses too, so that neighbours of equal style end up in one span.
 * Nothing is kept between calls, and the results own their text.
 */
#include "src/terminal/render/spans.h"

#include "src/terminal/render/lines.h"
#include "src/terminal/render/text.h"

namespace kestrin::terminal_render {
namespace {

bool is_css_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Replaces the top byte, whatever it was: 0xFF102030 becomes 0x99102030.
uint32_t dimmed(uint32_t colour) { return (colour & 0x00FFFFFFu) | 0x99000000u; }

SpanStyleSpec resolve(const AnsiStyle& s, const TerminalPalette& palette) {
  SpanStyleSpec out;
  // Inverse swaps the two colours, with the palette filling in a missing one. Dimming comes after
  // the swap, so an inverse run has its former background dimmed.
  out.color = s.inverse ? std::optional(s.bg.value_or(palette.background)) : s.fg;
  if (s.dim) out.color = dimmed(out.color.value_or(palette.text));
  out.background = s.inverse ? std::optional(s.fg.value_or(palette.text)) : s.bg;
  out.bold = s.bold;
  out.italic = s.italic;
  out.underline = s.underline;
  return out;
}

}  // namespace

void add_merged(std::vector<Span>& spans, std::string_view text, const SpanStyleSpec& style) {
  if (!spans.empty() && spans.back().style == style) {
    spans.back().text.append(text);
    return;
  }
  spans.push_back(Span{std::string(text), style});
}

std::vector<Span> ansi_spans(const std::vector<AnsiRun>& runs, const TerminalPalette& palette) {
  std::vector<Span> out;
  for (const AnsiRun& run : runs) {
    if (run.text.empty()) continue;
    add_merged(out, run.text, is_styled(run) ? resolve(run.style, palette) : SpanStyleSpec{});
  }
  return out;
}

std::vector<Span> css_collapse(const std::vector<Span>& spans) {
  std::vector<Span> out;
  // Starting as if after a space drops leading white space. The flag lives across spans, so "a "
  // followed by " b" gives "a " and "b".
  bool after_space = true;
  std::string text;
  for (const Span& span : spans) {
    text.clear();
    for (const char c : span.text) {
      if (is_css_space(c)) {
        if (!after_space) text += ' ';
        after_space = true;
      } else {
        text += c;
        after_space = false;
      }
    }
    if (!text.empty()) add_merged(out, text, span.style);
  }
  // At most one space can be left at the end, and a span that held nothing else goes with it.
  if (after_space && !out.empty()) {
    std::string& last = out.back().text;
    if (!last.empty() && last.back() == ' ') last.pop_back();
    if (last.empty()) out.pop_back();
  }
  return out;
}

std::string collapse_js_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_space = false;
  for (std::size_t at = 0; at < text.size();) {
    const Decoded d = decode_at(text, at);
    if (is_js_space(d.cp)) {
      if (!in_space) out += ' ';
      in_space = true;
    } else {
      out.append(text.substr(at, d.len));
      in_space = false;
    }
    at += d.len;
  }
  return out;
}

std::vector<std::string> visual_lines(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace kestrin::terminal_render
