/*
 * Matches one line of chat markdown, or one address, against fixed shapes and hands back views
 * into the caller's text, so a result lives only as long as that text. White space is stepped over
 * by whole characters through skip_space and space_at, so multi-byte spaces count like ASCII ones.
 * Where the matched part can hold bytes above ASCII, UTF-8 is checked once, after the shape is
 * found. Shapes are tested independently and can overlap: "* * *" passes both rule and bullet, so
 * the order in which a caller tries them decides the result.
 */
#include "kit/text/markdown_shapes.h"

#include "kit/process/lasting.h"
#include "kit/text/media_host.h"
#include "kit/text/unicode.h"
#include "kit/text/utf8.h"

namespace vesk::kit::markdown::shapes {
namespace {

// Covers white space above ASCII only; space_at settles bytes below 0x80 itself.
bool white_space(char32_t c) {
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::size_t skip_space(std::string_view s, std::size_t at) {
  while (at < s.size()) {
    const std::size_t len = space_at(s, at);
    if (len == 0) break;
    at += len;
  }
  return at;
}

bool at_char(std::string_view s, std::size_t at, char c) { return at < s.size() && s[at] == c; }

// The rest of a line as "(.*)$" takes it: anything but a line feed.
std::optional<std::string_view> rest(std::string_view s, std::size_t from) {
  // substr throws when from is past the end, so callers first match the characters before it; from
  // may equal the size, which gives an empty text.
  const std::string_view text = s.substr(from);
  if (text.find('\n') != std::string_view::npos) return std::nullopt;
  return text;
}

// Only well-formed text matches a shape; checked last, once the shape is found.
template <class T>
std::optional<T> if_valid(std::string_view subject, std::optional<T> found) {
  if (found && !utf8::is_valid(subject)) return std::nullopt;
  return found;
}

bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `word` (lower case ASCII) at `at` in any letter case; "s" also as U+017F, which folds to it.
// The end of the word, or npos.
std::size_t word_end(std::string_view s, std::size_t at, std::string_view word) {
  // A letter may take two bytes of the text, so the end is not always at plus the word's length:
  // "http" and U+017F end at 6, not 5.
  for (const char w : word) {
    if (at < s.size() && lower(s[at]) == w) {
      ++at;
    } else if (w == 's' && s.substr(at, 2) == "\xC5\xBF") {
      at += 2;
    } else {
      return std::string_view::npos;
    }
  }
  return at;
}

// "http://" or "https://" in any letter case at the start: the end of the scheme, or npos.
std::size_t web_scheme_end(std::string_view s) {
  std::size_t at = word_end(s, 0, "http");
  if (at == std::string_view::npos) return at;
  if (const std::size_t with_s = word_end(s, at, "s"); with_s != std::string_view::npos) at = with_s;
  return s.substr(at, 3) == "://" ? at + 3 : std::string_view::npos;
}

// Whether s[..end] ends with "<one or more characters>.<image extension>".
bool ends_with_image_extension(std::string_view s, std::size_t end) {
  for (const std::string_view ext : {"png", "jpg", "jpeg", "gif", "webp"}) {
    // The 2 stands for the dot and one character before it: ".png" (4 bytes) is refused and
    // "a.png" (5) goes on to test s[1]. It also keeps the subtractions from wrapping below zero.
    if (end < ext.size() + 2 || s[end - ext.size() - 1] != '.') continue;
    if (word_end(s, end - ext.size(), ext) == end) return true;
  }
  return false;
}

// Needs at inside the text. Digits outside ASCII take several bytes, so len tells the caller how
// far to step.
bool digit_at(std::string_view s, std::size_t at, std::size_t& len) {
  const unsigned char b = static_cast<unsigned char>(s[at]);
  if (b < 0x80) {
    len = 1;
    return b >= '0' && b <= '9';
  }
  const auto c = unicode::decode(s, at);
  len = c.len;
  return unicode::is_decimal_digit(c.cp);
}

// ":"? "-"{3,} ":"? and white space, from `at`: its end, or npos.
std::size_t separator_cell_end(std::string_view s, std::size_t at) {
  if (at_char(s, at, ':')) ++at;
  const std::size_t dashes = at;
  while (at_char(s, at, '-')) ++at;
  // Only the dashes count, not the colons: ":--:" fails with two, while ":---:" ends at 5.
  if (at - dashes < 3) return std::string_view::npos;
  if (at_char(s, at, ':')) ++at;
  return skip_space(s, at);
}

}  // namespace

std::size_t wide_space_at(std::string_view s, std::size_t at) {
  const unsigned char b = static_cast<unsigned char>(s[at]);
  // Every white-space character above ASCII begins with one of these bytes.
  if (b != 0xC2 && b != 0xE1 && b != 0xE2 && b != 0xE3) return 0;
  const auto c = unicode::decode(s, at);
  return white_space(c.cp) ? c.len : 0;
}

bool space_before(std::string_view s, std::size_t at) {
  // Steps back over continuation bytes to the start of the character, at most four bytes. For
  // U+3000 (E3 80 80) start lands three bytes back, and space_at must answer 3 as well. With at of
  // 0 the subtraction would wrap.
  std::size_t start = at - 1;
  while (start > 0 && at - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  return space_at(s, start) == at - start;
}

bool rule(std::string_view line) {
  char mark = 0;
  std::size_t marks = 0;
  for (std::size_t at = 0; at < line.size();) {
    if (const std::size_t len = space_at(line, at)) {
      at += len;
      continue;
    }
    const char c = line[at++];
    // The first character that is not white space fixes the mark for the whole line, so "**-"
    // fails at its third byte.
    if (mark == 0 && c != '-' && c != '*' && c != '_') return false;
    if (mark == 0) mark = c;
    if (c != mark) return false;
    ++marks;
  }
  return marks >= 3;  // only ASCII and white space are left, so the line is well-formed
}

std::optional<std::string_view> fence(std::string_view line) {
  std::size_t at = skip_space(line, 0);
  if (line.substr(at, 3) != "```") return std::nullopt;
  at = skip_space(line, at + 3);
  const std::size_t lang = at;
  while (at < line.size() &&
         (ascii_alnum(line[at]) || line[at] == '_' || line[at] == '+' || line[at] == '-')) {
    ++at;
  }
  const std::size_t lang_end = at;
  // The language may be empty, so a bare fence gives an empty view rather than none. Anything else
  // after it refuses the line: "```cpp x" and a fourth backtick both fail here.
  if (skip_space(line, at) != line.size()) return std::nullopt;
  return if_valid(line, std::optional(line.substr(lang, lang_end - lang)));
}

std::optional<std::string_view> quote(std::string_view line) {
  std::size_t at = 0;
  for (int spaces = 0; spaces < 3 && at < line.size(); ++spaces) {
    const std::size_t len = space_at(line, at);
    if (len == 0) break;
    at += len;
  }
  if (!at_char(line, at, '>')) return std::nullopt;
  ++at;
  // Just one space is dropped; further ones stay in the text, and ">> a" gives "> a", which is a
  // quote again.
  if (at_char(line, at, ' ')) ++at;
  return if_valid(line, rest(line, at));
}

std::optional<std::string_view> bullet(std::string_view line) {
  const std::size_t at = skip_space(line, 0);
  // Makes both at and at + 1 readable below. A lone "-" is refused, but "- " is a bullet with
  // empty text.
  if (at + 1 >= line.size() || line[at + 1] != ' ') return std::nullopt;
  if (line[at] != '-' && line[at] != '*' && line[at] != '+') return std::nullopt;
  return if_valid(line, rest(line, at + 2));
}

std::optional<Numbered> ordered(std::string_view line) {
  const std::size_t first = skip_space(line, 0);
  std::size_t at = first;
  std::size_t len = 0;
  while (at < line.size() && digit_at(line, at, len)) at += len;
  if (at == first || at + 1 >= line.size() || line[at + 1] != ' ') return std::nullopt;
  if (line[at] != '.' && line[at] != ')') return std::nullopt;
  const auto text = rest(line, at + 2);
  if (!text) return std::nullopt;
  // The digits stay text, so a long number cannot overflow here. For "12) a" at stops at 2, giving
  // "12" and "a".
  return if_valid(line, std::optional(Numbered{line.substr(first, at - first), *text}));
}

std::optional<Heading> heading(std::string_view line) {
  std::size_t level = 0;
  while (at_char(line, level, '#')) ++level;
  // All the "#" are counted first, so seven are refused rather than read as six and a text. No
  // white space may come before them.
  if (level == 0 || level > 6 || !at_char(line, level, ' ')) return std::nullopt;
  const auto text = rest(line, level + 1);
  if (!text) return std::nullopt;
  return if_valid(line, std::optional(Heading{level, *text}));
}

bool table_separator(std::string_view line) {
  std::size_t at = skip_space(line, 0);
  if (at_char(line, at, '|')) ++at;
  at = separator_cell_end(line, skip_space(line, at));
  // For "|---|---|" the cells end at 4 and 8; after the last bar no cell follows, so at becomes 9,
  // the line's size, and the line matches. With "|---|:-|" at stays at 5 and the line is refused.
  while (at != std::string_view::npos && at_char(line, at, '|')) {
    const std::size_t after_bar = skip_space(line, at + 1);
    const std::size_t cell_end = separator_cell_end(line, after_bar);
    if (cell_end == std::string_view::npos) {
      at = after_bar;  // the closing "|"
      break;
    }
    at = cell_end;
  }
  // A first cell that failed leaves npos here, which cannot equal the size.
  return at == line.size();  // only ASCII and white space, so well-formed
}

std::optional<std::string_view> markdown_image(std::string_view line) {
  if (!line.starts_with("![")) return std::nullopt;
  const std::size_t close = line.find(']', 2);
  if (close == std::string_view::npos || !at_char(line, close + 1, '(')) return std::nullopt;
  const std::size_t from = close + 2;
  std::size_t at = from;
  while (at < line.size() && line[at] != ')' && space_at(line, at) == 0) ++at;
  // The ")" must be the line's last byte. If the scan ran off the end, the size test returns
  // before line[at] is read.
  if (at == from || at + 1 != line.size() || line[at] != ')') return std::nullopt;
  return if_valid(line, std::optional(line.substr(from, at - from)));
}

bool image_address(std::string_view s) {
  const std::size_t scheme_end = web_scheme_end(s);
  if (scheme_end == std::string_view::npos) return false;
  const std::string_view rest = s.substr(scheme_end);
  bool ends_as_image = ends_with_image_extension(rest, rest.size());
  for (std::size_t at = 0; at < rest.size(); ++at) {
    const char c = rest[at];
    if (c == '<' || c == '>' || c == '(' || c == ')' || space_at(rest, at) != 0) return false;
    // The extension may end the address or stand just before a "?", as in "a/b.png?w=2". The loop
    // goes on after a match, since a forbidden character later still refuses the address.
    if (c == '?' && !ends_as_image) ends_as_image = ends_with_image_extension(rest, at);
  }
  return ends_as_image && utf8::is_valid(s);
}

bool file_address(std::string_view s) {
  static const std::string& prefix = *make_lasting<std::string>("https://" + std::string(media_host) + "/share/");
  if (!s.starts_with(prefix)) return false;
  const std::string_view name = s.substr(prefix.size());
  // With no "/", "?" or "%" allowed, the name is a single path segment without a query.
  for (const char c : name) {
    if (!ascii_alnum(c) && c != '_' && c != '.' && c != '-') return false;
  }
  // The last dot counts: "a.tar.gz" has the extension "gz", and ".png" is refused for having
  // nothing before it.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  if (ext.empty() || ext.size() > 6) return false;
  for (const char c : ext) {
    if (!ascii_alnum(c)) return false;
  }
  return true;
}

std::optional<FileLink> markdown_file(std::string_view line) {
  if (!line.starts_with('[') || !line.ends_with(')')) return std::nullopt;
  const std::size_t close = line.find(']', 1);
  if (close == std::string_view::npos || close < 2 || !at_char(line, close + 1, '(')) {
    return std::nullopt;
  }
  if (close + 2 > line.size() - 1) return std::nullopt;
  const std::string_view address = line.substr(close + 2, line.size() - 1 - (close + 2));
  // This also refuses a line of two links: the address runs to the line's last ")", so it would
  // hold the first link's ")", which no file name may.
  if (!file_address(address)) return std::nullopt;
  return if_valid(line, std::optional(FileLink{line.substr(1, close - 1), address}));
}

}  // namespace vesk::kit::markdown::shapes
