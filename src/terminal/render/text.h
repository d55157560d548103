// The renderer's white-space set and character helpers. The space set is the
// one JavaScript's trim uses: it has U+FEFF and not U+0085, so it is not the
// Unicode White_Space property.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin::terminal_render {

// U+0009-U+000D, U+0020, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000, U+FEFF.
bool is_js_space(char32_t c);
// U+000A, U+000D, U+2028, U+2029.
bool is_line_terminator(char32_t c);
// The block elements U+2580 to U+259F.
inline bool is_block_element(char32_t c) { return c >= 0x2580 && c <= 0x259F; }

struct Decoded {
  char32_t cp;
  std::size_t len;
};
// The character at byte `pos` (pos < s.size()); an ill-formed byte reads as U+FFFD of length 1.
Decoded decode_at(std::string_view s, std::size_t pos);
// The byte position where the character before `end` starts (end > 0).
std::size_t previous_start(std::string_view s, std::size_t end);
void append_char(std::string& out, char32_t c);

std::optional<char32_t> first_char(std::string_view s);
std::optional<char32_t> last_char(std::string_view s);

// Space-set characters removed from both ends, the start or the end.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// The length in UTF-16 code units (characters from U+10000 count 2).
std::size_t jlen(std::string_view s);

// The number of leading U+0020 characters.
std::size_t leading_spaces(std::string_view s);

}  // namespace kestrin::terminal_render
