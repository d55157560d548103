/*
 * Wraps ICU's calls for properties, case and host names, and walks UTF-8 text forward one
 * character at a time. The counts, cuts, trims and splits step by decode, so they agree on where
 * characters begin, ill-formed bytes included. The text case mappings go through map_case, which,
 * like host_to_ascii, tries a guessed buffer first and runs again with the length ICU reports.
 * Trimmed, cut and split results are views into the caller's text, which must outlive them.
 */
#include "kit/text/unicode.h"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/uidna.h>
#include <unicode/utf8.h>

#include <memory>

namespace vesk::kit::unicode {

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }
bool is_alphabetic(char32_t c) { return u_isUAlphabetic(static_cast<UChar32>(c)); }
bool is_decimal_digit(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER; }
bool is_numeric(char32_t c) {
  const auto type = u_charType(static_cast<UChar32>(c));
  // Wider than is_decimal_digit: the Roman numeral U+2167 (Nl) and the fraction U+00BD (No) pass
  // as well.
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}
char32_t to_lower(char32_t c) { return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))); }
char32_t to_upper(char32_t c) { return static_cast<char32_t>(u_toupper(static_cast<UChar32>(c))); }

namespace {

using Mapper = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

// A failure gives the text back unmapped, so the caller cannot tell it from a text that had
// nothing to map.
std::string map_case(std::string_view s, Mapper mapper) {
  if (s.empty()) return {};
  UErrorCode err = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &err), &ucasemap_close);
  // ICU lengths are int32_t; a text beyond that is mapped in no way at all.
  if (U_FAILURE(err) || s.size() > static_cast<std::size_t>(INT32_MAX / 3)) return std::string(s);
  // Mapping can lengthen a text, so there is room to grow: 10 bytes get 23. The size limit above
  // also keeps this figure within the int32_t that ICU takes.
  std::string out(s.size() + s.size() / 2 + 8, '\0');
  const auto len = static_cast<int32_t>(s.size());
  int32_t n = mapper(map.get(), out.data(), static_cast<int32_t>(out.size()), s.data(), len, &err);
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    // The code must be cleared first, because ICU functions do nothing when handed a failure. n
    // holds the full length needed; a buffer of just that size leaves no room for a final NUL,
    // which ICU reports as a warning, not a failure.
    err = U_ZERO_ERROR;
    out.assign(static_cast<std::size_t>(n), '\0');
    n = mapper(map.get(), out.data(), n, s.data(), len, &err);
  }
  if (U_FAILURE(err)) return std::string(s);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

std::string to_lower(std::string_view s) { return map_case(s, &ucasemap_utf8ToLower); }
std::string to_upper(std::string_view s) { return map_case(s, &ucasemap_utf8ToUpper); }

std::string fold_case(std::string_view s) {
  // A single byte outside ASCII sends the whole text to ICU; for pure ASCII, folding is the same
  // as lower-casing A to Z.
  for (unsigned char c : s)
    if (c >= 0x80) return map_case(s, &ucasemap_utf8FoldCase);
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

Char decode(std::string_view s, std::size_t pos) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  // U8_NEXT takes int32_t offsets; decode within a window of at most 4 bytes.
  const std::size_t avail = s.size() - pos;
  // Near the end of the text the window shrinks, so a sequence cut short there decodes as
  // ill-formed instead of being read past the end.
  const int32_t length = static_cast<int32_t>(avail < 4 ? avail : 4);
  int32_t i = 0;
  UChar32 c = 0;
  U8_NEXT(p + pos, i, length, c);
  // U8_NEXT may have stepped over several bytes of a broken sequence; i is dropped and one byte
  // taken, so the rest is decoded again. E2 82 at the end of a text gives two U+FFFD.
  if (c < 0) return {U'\uFFFD', 1};
  return {static_cast<char32_t>(c), static_cast<std::size_t>(i)};
}

std::vector<char32_t> chars(std::string_view s) {
  std::vector<char32_t> out;
  // A character takes at least one byte, so the byte count is always enough room.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    Char c = decode(s, i);
    out.push_back(c.cp);
    i += c.len;
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  uint8_t buf[4];
  int32_t n = 0;
  bool bad = false;
  U8_APPEND(buf, n, 4, static_cast<UChar32>(c), bad);
  (void)bad;  // c is a valid scalar value here
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) i += decode(s, i).len;
  return n;
}

std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  // i moves by whole characters, so the cut never splits a well-formed sequence.
  for (std::size_t k = 0; k < n && i < s.size(); ++k) i += decode(s, i).len;
  return s.substr(0, i);
}

namespace {
// The White_Space characters of ASCII: tab, line feed, vertical tab, form feed, carriage return, space.
bool ascii_white_space(unsigned char b) { return b == ' ' || (b >= '\t' && b <= '\r'); }
}  // namespace

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (!ascii_white_space(b)) break;
      ++i;
      continue;
    }
    Char c = decode(s, i);
    if (!is_white_space(c.cp)) break;
    i += c.len;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  // UTF-8 cannot be decoded backwards reliably when ill-formed, but an ASCII byte always starts
  // a character of the forward reading (an ill-formed byte is one character of its own): so
  // only the stretch after the last ASCII byte is walked forward.
  std::size_t end = s.size();
  while (end > 0) {
    const auto last = static_cast<unsigned char>(s[end - 1]);
    if (last < 0x80) {
      if (!ascii_white_space(last)) break;
      --end;
      continue;
    }
    std::size_t from = end - 1;
    while (from > 0 && static_cast<unsigned char>(s[from - 1]) >= 0x80) --from;
    std::size_t kept = from;
    // kept ends up just after the last character of the stretch that is not white space. If there
    // is none, the whole stretch goes and the loop carries on with the ASCII byte before it: for
    // "x", U+00A0 and a space, the space goes first, then the two bytes of U+00A0, and "x" stops
    // the loop.
    for (std::size_t i = from; i < end;) {
      const Char c = decode(s.substr(0, end), i);
      i += c.len;
      if (!is_white_space(c.cp)) kept = i;
    }
    if (kept > from) return s.substr(0, kept);
    end = from;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  bool in_piece = false;
  for (std::size_t i = 0; i < s.size();) {
    Char c = decode(s, i);
    const bool space = is_white_space(c.cp);
    // A piece closes at the first white space after it; further white space finds in_piece false
    // and adds nothing, so "a  b" gives two pieces.
    if (space && in_piece) out.push_back(s.substr(start, i - start));
    if (!space && !in_piece) start = i;
    in_piece = !space;
    i += c.len;
  }
  // A piece that runs to the end of the text has no white space to close it.
  if (in_piece) out.push_back(s.substr(start));
  return out;
}

std::optional<std::string> host_to_ascii(std::string_view host) {
  // The checks that web URL parsers leave off when they read a host.
  constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // Keeps the host's length and the first buffer, twice that plus 16, within int32_t.
  if (host.size() > static_cast<std::size_t>(INT32_MAX / 8)) return std::nullopt;
  UErrorCode err = U_ZERO_ERROR;
  std::unique_ptr<UIDNA, decltype(&uidna_close)> idna(
      uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                          UIDNA_NONTRANSITIONAL_TO_UNICODE,
                      &err),
      &uidna_close);
  if (U_FAILURE(err)) return std::nullopt;
  std::string out(host.size() * 2 + 16, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  const auto to_ascii = [&] {
    return uidna_nameToASCII_UTF8(idna.get(), host.data(), static_cast<int32_t>(host.size()), out.data(),
                                  static_cast<int32_t>(out.size()), &info, &err);
  };
  int32_t n = to_ascii();
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    err = U_ZERO_ERROR;
    info = UIDNA_INFO_INITIALIZER;
    out.resize(static_cast<std::size_t>(n));
    n = to_ascii();
  }
  // The call can succeed while info.errors still marks the name as bad, so both are checked; any
  // error bit outside kIgnored refuses the host.
  if (U_FAILURE(err) || (info.errors & ~kIgnored) != 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace vesk::kit::unicode
