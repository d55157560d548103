// Unicode text rules over ICU: character properties, case mapping, and the
// UTF-8 walks the rules share. A character is a Unicode scalar value; in text
// that is not well-formed UTF-8, each ill-formed byte counts as one character
// (U+FFFD) so that counts and cuts never fail.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::kit::unicode {

bool is_white_space(char32_t c);    // White_Space property
bool is_alphabetic(char32_t c);     // Alphabetic property
bool is_decimal_digit(char32_t c);  // general category Nd
bool is_numeric(char32_t c);        // general category Nd, Nl or No

// Simple (one-to-one) case mapping of one character.
char32_t to_lower(char32_t c);
char32_t to_upper(char32_t c);
// Full, locale-independent case mapping of a text ("ß" upper-cases to "SS").
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);
// Full, locale-independent case folding ("ß" folds to "ss", "ſ" U+017F to
// "s", the Kelvin sign U+212A to "k"): two texts that differ only in letter
// case fold to the same text. ASCII text is folded without calling ICU.
std::string fold_case(std::string_view s);

// One decoded character: its scalar value (U+FFFD for an ill-formed byte) and
// its length in bytes.
struct Char {
  char32_t cp;
  std::size_t len;
};
// The character that starts at byte `pos` (pos < s.size()).
Char decode(std::string_view s, std::size_t pos);
// Every character of `s`, in order.
std::vector<char32_t> chars(std::string_view s);
// Appends the UTF-8 bytes of `c` (a surrogate or out-of-range value as U+FFFD).
void append_utf8(std::string& out, char32_t c);

// The number of characters (not bytes).
std::size_t char_count(std::string_view s);
// The first `n` characters (all of `s` when it has fewer).
std::string_view first_chars(std::string_view s, std::size_t n);

// White_Space removed from both ends, the start or the end.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
// The pieces between runs of White_Space, without empty pieces.
std::vector<std::string_view> split_white_space(std::string_view s);

// A host name in the ASCII form that web URL parsers give it (UTS #46
// processing, non-transitional, without the hyphen, STD3 and length checks):
// letters lower-cased, compatibility forms such as full-width digits and the
// ideographic full stop mapped, other labels in Punycode. None for a name that
// processing refuses.
std::optional<std::string> host_to_ascii(std::string_view host);

}  // namespace vesk::kit::unicode
