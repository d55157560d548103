// Render blocks written as text, one item or line per row, for goldens.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "src/terminal/render/terminal_render.api.h"

namespace kestrin_test {

// Pads to eight upper-case digits, so a colour of low alpha keeps its leading zero: 0x0A000000
// gives "0A000000".
inline std::string hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", v);
  return buf;
}

// "[text]" for a plain span, "[text|c=AARRGGBB bg=... B I C U]" otherwise.
inline std::string dump(const kestrin::Span& s) {
  std::string attrs;
  const auto add = [&](const std::string& a) { attrs += (attrs.empty() ? "" : " ") + a; };
  // Tests whether a colour is set, not its value: a colour set to 0 is still written, as
  // c=00000000, and an unset one leaves no trace.
  if (s.style.color) add("c=" + hex(*s.style.color));
  if (s.style.background) add("bg=" + hex(*s.style.background));
  if (s.style.bold) add("B");
  if (s.style.italic) add("I");
  if (s.style.code) add("C");
  if (s.style.underline) add("U");
  return "[" + s.text + (attrs.empty() ? "" : "|" + attrs) + "]";
}

// Joins the spans without a separator, as the brackets already show where each ends. The overloads
// must stay below those they call: the argument types live in kestrin, so argument-dependent
// lookup would not find a dump declared later in kestrin_test.
inline std::string dump(const std::vector<kestrin::Span>& spans) {
  std::string out;
  for (const auto& s : spans) out += dump(s);
  return out;
}

inline std::string dump(const kestrin::TermTable& t, const std::string& indent) {
  std::string out = indent + "header:";
  // An empty cell is written as "()", so that it still counts as a column: the cells "a" and empty
  // give "header: [a] ()".
  for (const auto& h : t.header_spans) out += " " + (h.empty() ? std::string("()") : dump(h));
  out += "\n";
  for (const auto& row : t.row_spans) {
    out += indent + "row:";
    for (const auto& c : row) out += " " + (c.empty() ? std::string("()") : dump(c));
    out += "\n";
  }
  return out;
}

inline std::string dump(const kestrin::ProseItem& item) {
  using P = kestrin::ProseItem;
  // The if constexpr chain compiles just the branch for the alternative at hand, so each may use
  // fields the others lack. An alternative added to the variant needs its own branch here, since
  // nothing after the chain returns a string.
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, P::Paragraph>) return "  Paragraph " + dump(v.spans) + "\n";
        if constexpr (std::is_same_v<T, P::ListBlock>) {
          std::string out = std::string("  List ") + (v.ordered ? "ordered" : "bulleted") + " depths=[";
          // The depths are written apart from the items, so a list whose two vectors differ in
          // length shows it. Depths 0, 1, 1 give "depths=[0,1,1]".
          for (std::size_t i = 0; i < v.depths.size(); ++i) out += (i ? "," : "") + std::to_string(v.depths[i]);
          out += "]\n";
          for (const auto& item : v.items) out += "    - " + dump(item) + "\n";
          return out;
        }
        if constexpr (std::is_same_v<T, P::Table>) return "  Table\n" + dump(v.table, "    ");
        if constexpr (std::is_same_v<T, P::Pre>) {
          std::string out = "  Pre\n";
          for (const auto& l : v.lines) out += "    " + dump(l) + "\n";
          return out;
        }
        if constexpr (std::is_same_v<T, P::Quote>) return "  Quote " + dump(v.spans) + "\n";
        if constexpr (std::is_same_v<T, P::Heading>) return "  Heading " + std::to_string(v.level) + " " + dump(v.spans) + "\n";
        if constexpr (std::is_same_v<T, P::Rule>) return "  Rule\n";
        if constexpr (std::is_same_v<T, P::CodeFence>) {
          std::string out = "  CodeFence lang=" + v.lang + "\n";
          // Code lines are plain strings, not spans; the bar marks where each begins, which keeps
          // leading blanks and empty lines visible.
          for (const auto& l : v.lines) out += "    |" + l + "\n";
          return out;
        }
      },
      item.value);
}

inline std::string dump(const kestrin::TermLine& line) {
  using L = kestrin::TermLine;
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, L::Text>) {
          std::string out = "  Text";
          if (v.color) out += " color=" + hex(*v.color);
          if (v.row_background) out += " row=" + hex(*v.row_background);
          // The blank before the spans is written even when there are none, so a golden for an
          // empty line ends in a space.
          return out + " " + dump(v.spans) + "\n";
        }
        if constexpr (std::is_same_v<T, L::Heading>)
          return "  Heading " + std::to_string(v.level) + (v.underline ? " underline " : " ") + dump(v.spans) + "\n";
        if constexpr (std::is_same_v<T, L::Rule>) return "  Rule\n";
        if constexpr (std::is_same_v<T, L::Table>) return "  Table\n" + dump(v.table, "    ");
        if constexpr (std::is_same_v<T, L::CodeFence>) {
          std::string out = "  CodeFence lang=" + v.lang + "\n";
          for (const auto& l : v.lines) out += "    |" + l + "\n";
          return out;
        }
      },
      line.value);
}

inline std::string dump(const kestrin::TermBlock& block) {
  // Anything that is not Prose is taken as Technical; std::get would throw on a third alternative.
  if (const auto* p = std::get_if<kestrin::TermBlock::Prose>(&block.value)) {
    std::string out = "Prose\n";
    for (const auto& i : p->items) out += dump(i);
    return out;
  }
  std::string out = "Technical\n";
  for (const auto& l : std::get<kestrin::TermBlock::Technical>(block.value).lines) out += dump(l);
  return out;
}

inline std::string dump(const std::vector<kestrin::TermBlock>& blocks) {
  std::string out;
  // Every block opens with its own "Prose" or "Technical" row, which is what separates neighbours
  // in the joined text.
  for (const auto& b : blocks) out += dump(b);
  return out;
}

}  // namespace kestrin_test
