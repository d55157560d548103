/*
 * Writes a block as one byte string for use as a memo key. The kind comes first, then the counted
 * lines, then the counted styles, and whatever varies in size has its length, count or presence
 * byte before it, so parts cannot run into each other.
 */
#include "src/terminal/render/memo_key.h"

#include <cstdint>
#include <string_view>

namespace kestrin::terminal_render {
namespace {

// Each part is written so that where it ends can be told: counts and lengths as base-128 numbers, so that an empty
// line takes one byte.
class KeyWriter {
 public:
  explicit KeyWriter(std::string& out) : out_(out) {}
  void byte(std::uint8_t b) { out_.push_back(static_cast<char>(b)); }
  void number(std::uint64_t v) {
    // Low seven bits first, the top bit set on all bytes but the last: 300 is written as 0xAC
    // 0x02.
    for (; v >= 0x80; v >>= 7) byte(static_cast<std::uint8_t>(v | 0x80));
    byte(static_cast<std::uint8_t>(v));
  }
  void text(std::string_view s) {
    number(s.size());
    out_.append(s);
  }
  void colour(const std::optional<std::uint32_t>& c) {
    byte(c ? 1 : 0);
    if (c) number(*c);
  }
  void style(const LineStyle& style) {
    number(style.runs.size());
    for (const AnsiRun& run : style.runs) {
      text(run.text);
      const AnsiStyle& s = run.style;
      colour(s.fg);
      colour(s.bg);
      byte(static_cast<std::uint8_t>(s.bold | s.dim << 1 | s.italic << 2 | s.underline << 3 | s.inverse << 4));
    }
    colour(style.row_background);
  }

 private:
  std::string& out_;
};

}  // namespace

std::string block_key(bool prose, std::span<const std::string_view> lines,
                      std::span<const std::optional<LineStyle>> styles) {
  // Unstyled entries at the end are not listed, so a style list that stops early and one that runs
  // on empty give the same key.
  std::size_t listed = styles.size();
  while (listed > 0 && !styles[listed - 1]) --listed;
  std::size_t size = 2 + 2 * lines.size();
  for (const std::string_view line : lines) size += line.size();
  std::string out;
  out.reserve(size);
  KeyWriter key(out);
  key.byte(prose ? 1 : 2);
  key.number(lines.size());
  for (const std::string_view line : lines) key.text(line);
  key.number(listed);
  for (const auto& style : styles.first(listed)) {
    key.byte(style ? 1 : 0);
    if (style) key.style(*style);
  }
  return out;
}

}  // namespace kestrin::terminal_render
