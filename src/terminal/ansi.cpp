/*
 * Text with ANSI escapes becomes lines of styled runs in one forward scan. Parser gathers plain
 * bytes in a buffer and closes a run when an SGR sequence or a line feed arrives; SGR parameters
 * go through apply_sgr, which turns colour indices into colours with colour256. parse keeps the
 * finished lines, while parse_written encodes each as it ends, so both follow the same scan. The
 * style carries over from line to line until a sequence changes it. The wrappers at the end fall
 * back to the xterm palette when the caller gives none.
 */
#include "src/terminal/ansi.h"

#include <array>
#include <limits>

namespace kestrin::ansi {
namespace {

constexpr char kEsc = '\x1B';
constexpr char kBel = '\x07';
constexpr uint32_t kOpaque = 0xFF000000u;

constexpr std::array<uint32_t, 16> kXterm16 = {
    0x000000, 0xCD0000, 0x00CD00, 0xCDCD00, 0x0000EE, 0xCD00CD, 0x00CDCD, 0xE5E5E5,
    0x7F7F7F, 0xFF0000, 0x00FF00, 0xFFFF00, 0x5C5CFF, 0xFF00FF, 0x00FFFF, 0xFFFFFF};

constexpr std::array<uint32_t, 6> kCubeLevels = {0, 95, 135, 175, 215, 255};

// An optional sign, then digits; anything else, or a value outside i32, is 0.
int32_t read_param(std::string_view piece) {
  if (piece.empty()) return 0;
  std::size_t at = 0;
  bool negative = false;
  if (piece[0] == '+' || piece[0] == '-') {
    negative = piece[0] == '-';
    at = 1;
  }
  if (at == piece.size()) return 0;
  int64_t value = 0;
  for (; at < piece.size(); ++at) {
    const char c = piece[at];
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c - '0');
    // Checked after each digit, so value stays small enough for int64_t however long the number
    // is. One above the i32 maximum passes here because -2147483648 needs it; the check after the
    // sign refuses it for a positive number.
    if (value > int64_t{std::numeric_limits<int32_t>::max()} + 1) return 0;
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<int32_t>::max() || value < std::numeric_limits<int32_t>::min()) return 0;
  return static_cast<int32_t>(value);
}

// ";" and ":" separate alike. Empty text gives a single 0, so ESC "[m" resets the style, and an
// empty piece is 0 too: "1;" reads as {1, 0}, bold and then a reset.
std::vector<int32_t> split_params(std::string_view text) {
  std::vector<int32_t> params;
  if (text.empty()) {
    params.push_back(0);
    return params;
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find_first_of(";:", start);
    params.push_back(read_param(text.substr(start, end == std::string_view::npos ? end : end - start)));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return params;
}

// Colour channels wrap (256 becomes 0, -1 becomes 255), while palette indices are clamped by
// clamp_index (256 becomes 255, -1 becomes 0).
uint32_t low_byte(int32_t v) { return static_cast<uint32_t>(v) & 0xFFu; }

uint32_t clamp_index(int32_t v) { return v < 0 ? 0u : v > 255 ? 255u : static_cast<uint32_t>(v); }

// Reads the extended colour at params[i] (38 or 48); returns the index of the
// last parameter it consumed.
std::size_t extended_colour(const std::vector<int32_t>& params, std::size_t i, std::optional<uint32_t>& colour,
                            std::span<const uint32_t> base16) {
  // Reads past the end give no value, so a sequence cut short never indexes outside params.
  const auto at = [&](std::size_t k) -> std::optional<int32_t> {
    return k < params.size() ? std::optional(params[k]) : std::nullopt;
  };
  const auto mode = at(i + 1);
  // Missing channels count as 0: "38;2;10;20" gives 0xFF0A1400. The index returned may lie past
  // the end, which simply ends the caller's loop.
  if (mode == 2) {
    colour = kOpaque | low_byte(at(i + 2).value_or(0)) << 16 | low_byte(at(i + 3).value_or(0)) << 8 |
             low_byte(at(i + 4).value_or(0));
    return i + 4;
  }
  if (mode == 5) {
    if (const auto n = at(i + 2)) {
      colour = colour256(clamp_index(*n), base16);
      return i + 2;
    }
    colour.reset();
    return i + 1;
  }
  // An unknown or missing mode clears the colour and consumes nothing more, so what follows is
  // read as ordinary codes: "38;1" clears the foreground and then sets bold.
  colour.reset();
  return i;
}

class Parser {
 public:
  explicit Parser(std::span<const uint32_t> base16) : base16_(base16) {}

  // Hands each line's runs to `on_line` as it ends; the list is reused for the next line.
  template <class OnLine>
  void run(std::string_view text, OnLine&& on_line) {
    std::size_t i = 0;
    while (i < text.size()) {
      const char c = text[i];
      if (c == kEsc) {
        i = escape(text, i);
      } else if (c == '\r') {
        // A carriage return is dropped without moving back: "a\rb" reads as "ab".
        ++i;
      } else if (c == '\n') {
        end_run();
        on_line(line_);
        // The callback may have moved the list out; clear makes it empty again either way.
        line_.clear();
        ++i;
      } else {
        // A whole stretch up to the next ESC, CR or LF is copied at once; other controls, such as
        // TAB, stay in the text.
        const std::size_t next = text.find_first_of(std::string_view("\x1B\r\n", 3), i);
        const std::size_t end = next == std::string_view::npos ? text.size() : next;
        buffer_.append(text.substr(i, end - i));
        i = end;
      }
    }
    end_run();
    // A last line without runs is not reported: "a\n" gives one line, "a\n\n" gives two, the
    // second empty.
    if (!line_.empty()) on_line(line_);
  }

 private:
  // Handles the escape at `i`; returns where reading goes on.
  std::size_t escape(std::string_view text, std::size_t i) {
    if (i + 1 >= text.size()) return text.size();
    const char next = text[i + 1];
    if (next == ']') return osc_end(text, i + 2);
    if (next == '[') {
      for (std::size_t k = i + 2; k < text.size(); ++k) {
        const char f = text[k];
        // Parameter bytes lie below the final byte's range 0x40 to 0x7E. Bytes from 0x80 up are
        // skipped whether char is signed or not.
        if (f < 0x40 || f > 0x7E) continue;
        if (f == 'm') {
          // The text gathered so far must be closed under the old style before the new one is set.
          end_run();
          style_ = apply_sgr(style_, text.substr(i + 2, k - i - 2), base16_);
        }
        return k + 1;
      }
      // Without a final byte the sequence swallows the rest of the text.
      return text.size();
    }
    // ESC and the whole character after it.
    std::size_t k = i + 2;
    while (k < text.size() && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) ++k;
    return k;
  }

  // Just after the BEL or ESC "\" that ends an OSC; the end of the text without one.
  static std::size_t osc_end(std::string_view text, std::size_t from) {
    for (std::size_t k = from; k < text.size(); ++k) {
      if (text[k] == kBel) return k + 1;
      if (text[k] == kEsc && k + 1 < text.size() && text[k + 1] == '\\') return k + 2;
    }
    return text.size();
  }

  void end_run() {
    // No run is made for no text, so adjacent SGR sequences leave no empty runs behind.
    if (buffer_.empty()) return;
    line_.push_back(AnsiRun{std::move(buffer_), style_});
    buffer_.clear();
  }

  std::span<const uint32_t> base16_;
  AnsiStyle style_;
  std::string buffer_;
  std::vector<AnsiRun> line_;
};

}  // namespace

std::span<const uint32_t> xterm16() { return kXterm16; }

std::vector<std::vector<AnsiRun>> parse(std::string_view text, std::span<const uint32_t> base16) {
  std::vector<std::vector<AnsiRun>> lines;
  Parser(base16).run(text, [&](std::vector<AnsiRun>& line) { lines.push_back(std::move(line)); });
  return lines;
}

vesk::kit::ffi::Encoded<std::vector<std::vector<AnsiRun>>> parse_written(std::string_view text,
                                                                         std::span<const uint32_t> base16) {
  vesk::kit::ffi::Writer out;
  out.put_length(0);  // the count, written over once the lines are known
  std::size_t lines = 0;
  Parser(base16).run(text, [&](const std::vector<AnsiRun>& line) {
    vesk::kit::ffi::Codec<std::vector<AnsiRun>>::write(out, line);
    ++lines;
  });
  out.put_length_at(0, lines);
  return vesk::kit::ffi::Encoded<std::vector<std::vector<AnsiRun>>>(std::move(out));
}

// Parameters apply from left to right on a copy of the style, so "0;1;31" resets first and then
// sets bold and red.
AnsiStyle apply_sgr(AnsiStyle style, std::string_view params_text, std::span<const uint32_t> base16) {
  const std::vector<int32_t> params = split_params(params_text);
  for (std::size_t i = 0; i < params.size(); ++i) {
    const int32_t p = params[i];
    switch (p) {
      case 0: style = AnsiStyle{}; break;
      case 1: style.bold = true; break;
      case 2: style.dim = true; break;
      case 3: style.italic = true; break;
      case 4: style.underline = true; break;
      case 7: style.inverse = true; break;
      case 22: style.bold = style.dim = false; break;
      case 23: style.italic = false; break;
      case 24: style.underline = false; break;
      case 27: style.inverse = false; break;
      case 39: style.fg.reset(); break;
      case 49: style.bg.reset(); break;
      // The index returned is the last one used; the loop's own ++i then steps to the next code.
      case 38: i = extended_colour(params, i, style.fg, base16); break;
      case 48: i = extended_colour(params, i, style.bg, base16); break;
      default:
        // The bright codes map to indices 8 to 15: 91 - 82 and 101 - 92 both give 9.
        if (p >= 30 && p <= 37) style.fg = colour256(static_cast<uint32_t>(p - 30), base16);
        else if (p >= 40 && p <= 47) style.bg = colour256(static_cast<uint32_t>(p - 40), base16);
        else if (p >= 90 && p <= 97) style.fg = colour256(static_cast<uint32_t>(p - 82), base16);
        else if (p >= 100 && p <= 107) style.bg = colour256(static_cast<uint32_t>(p - 92), base16);
        break;
    }
  }
  return style;
}

uint32_t colour256(uint32_t n, std::span<const uint32_t> base16) {
  if (n > 255) n = 255;
  // A palette shorter than 16 gives opaque black for the missing indices instead of reading past
  // its end.
  if (n < 16) return n < base16.size() ? (kOpaque | base16[n]) : kOpaque;
  if (n < 232) {
    // The cube's index in base 6, red first: 208 gives d = 192, so levels 5, 2 and 0, which is
    // 0xFFFF8700.
    const uint32_t d = n - 16;
    return kOpaque | kCubeLevels[d / 36] << 16 | kCubeLevels[(d / 6) % 6] << 8 | kCubeLevels[d % 6];
  }
  // Greys rise in steps of 10, from 8 at index 232 to 238 at index 255.
  const uint32_t grey = 10 * n - 2312;
  return kOpaque | grey << 16 | grey << 8 | grey;
}

}  // namespace kestrin::ansi

namespace kestrin {

std::vector<std::vector<AnsiRun>> ansi_parse(std::string text, std::optional<std::vector<uint32_t>> base16) {
  // The span points into the caller's list, which outlives the call. A given but empty list is not
  // replaced by the default: its 16 colours all read as opaque black.
  return ansi::parse(text, base16 ? std::span<const uint32_t>(*base16) : ansi::xterm16());
}

vesk::kit::ffi::Encoded<std::vector<std::vector<AnsiRun>>> ansi_parse_written(
    std::string text, std::optional<std::vector<uint32_t>> base16) {
  return ansi::parse_written(text, base16 ? std::span<const uint32_t>(*base16) : ansi::xterm16());
}

std::vector<uint32_t> ansi_xterm16() {
  const auto colours = ansi::xterm16();
  return {colours.begin(), colours.end()};
}

uint32_t ansi_colour256(uint32_t n, std::optional<std::vector<uint32_t>> base16) {
  return ansi::colour256(n, base16 ? std::span<const uint32_t>(*base16) : ansi::xterm16());
}

}  // namespace kestrin
