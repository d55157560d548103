/*
 * Classifies, decodes, trims and measures UTF-8 text by character rather than by byte. Forward
 * scans step by the length decode_at reports, backward ones by previous_start, and the trim
 * functions return views into their argument, which must outlive them. No state is shared.
 */
#include "src/terminal/render/text.h"

#include "kit/text/unicode.h"

namespace kestrin::terminal_render {

bool is_js_space(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0xA0) return false;
  return c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

bool is_line_terminator(char32_t c) { return c == 0x0A || c == 0x0D || c == 0x2028 || c == 0x2029; }

Decoded decode_at(std::string_view s, std::size_t pos) {
  const auto byte = static_cast<unsigned char>(s[pos]);
  if (byte < 0x80) return {byte, 1};
  const auto c = vesk::kit::unicode::decode(s, pos);
  // A length of 0 would leave the scanning loops stuck on the same byte, so it counts as 1.
  return {c.cp, c.len == 0 ? 1 : c.len};
}

// Steps back over at most three continuation bytes, as a UTF-8 character has four bytes at most.
// In "a€", four bytes long, end 4 gives 1.
std::size_t previous_start(std::string_view s, std::size_t end) {
  std::size_t at = end - 1;
  while (at > 0 && end - at < 4 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
  return at;
}

void append_char(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
    return;
  }
  vesk::kit::unicode::append_utf8(out, c);
}

std::optional<char32_t> first_char(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return decode_at(s, 0).cp;
}

std::optional<char32_t> last_char(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return decode_at(s, previous_start(s, s.size())).cp;
}

std::string_view trim_start(std::string_view s) {
  std::size_t at = 0;
  while (at < s.size()) {
    const Decoded d = decode_at(s, at);
    if (!is_js_space(d.cp)) break;
    at += d.len;
  }
  return s.substr(at);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    const std::size_t start = previous_start(s, end);
    if (!is_js_space(decode_at(s, start).cp)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

// Counts lead bytes without decoding: one from 0xF0 up starts a character that needs a surrogate
// pair. "a€😀" has 8 bytes and gives 1 + 1 + 2 = 4.
std::size_t jlen(std::string_view s) {
  std::size_t units = 0;
  for (const char ch : s) {
    const auto byte = static_cast<unsigned char>(ch);
    if ((byte & 0xC0) == 0x80) continue;
    units += byte >= 0xF0 ? 2 : 1;
  }
  return units;
}

std::size_t leading_spaces(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && s[n] == ' ') ++n;
  return n;
}

}  // namespace kestrin::terminal_render
