// The line shapes of chat markdown, each read by hand in one pass over the line. A shape matches
// only well-formed UTF-8; "white space" is the Unicode White_Space property and a digit is any
// decimal digit (general category Nd).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace vesk::kit::markdown::shapes {

// The length of the white-space character that starts at byte `at`; 0 when none does.
std::size_t wide_space_at(std::string_view s, std::size_t at);
inline std::size_t space_at(std::string_view s, std::size_t at) {
  const auto b = static_cast<unsigned char>(s[at]);
  if (b < 0x80) return b == ' ' || (b >= '\t' && b <= '\r') ? 1 : 0;
  return wide_space_at(s, at);
}
// Whether the character that ends just before byte `at` (at > 0) is white space.
bool space_before(std::string_view s, std::size_t at);

// Three or more of one of "-", "*" or "_", with any white space around and between them.
bool rule(std::string_view line);
// "```" and a language of [A-Za-z0-9_+-], white space allowed around both: the language.
std::optional<std::string_view> fence(std::string_view line);
// At most three white-space characters, ">" and an optional space: the text after them.
std::optional<std::string_view> quote(std::string_view line);
// White space, one of "-", "*", "+" and a space: the text after them.
std::optional<std::string_view> bullet(std::string_view line);
// White space, digits, "." or ")" and a space.
struct Numbered {
  std::string_view digits;
  std::string_view text;
};
std::optional<Numbered> ordered(std::string_view line);
// One to six "#" and a space.
struct Heading {
  std::size_t level;
  std::string_view text;
};
std::optional<Heading> heading(std::string_view line);
// The line under a table's header: cells of three or more "-", each with an optional ":" at
// either end, between "|", the outer "|" optional.
bool table_separator(std::string_view line);

// "![alt](address)" with an address of neither ")" nor white space: the address.
std::optional<std::string_view> markdown_image(std::string_view line);
// An http(s) address (scheme in any letter case) of a .png, .jpg, .jpeg, .gif or .webp file,
// with an optional query, holding neither white space nor "<", ">", "(", ")".
bool image_address(std::string_view s);
// An address of a file shared through the media host: "https://<host>/share/<name>.<ext>".
bool file_address(std::string_view s);
// "[label](address)" around a file address.
struct FileLink {
  std::string_view label;
  std::string_view address;
};
std::optional<FileLink> markdown_file(std::string_view line);

}  // namespace vesk::kit::markdown::shapes
