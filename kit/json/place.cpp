// Where in a text a token stands, for the reader's messages. Tokens keep no offset: the place is found again
// only when reading fails, by walking the text, which the parser has already accepted up to that token, with
// the same token boundaries the parser saw.
#include <string>

#include "kit/json/reader.h"

namespace vesk::kit::json {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_separator(char c) { return is_blank(c) || c == ',' || c == ':'; }

// The offset just past the token that starts at `at` (well-formed JSON).
std::size_t past_token(std::string_view s, std::size_t at) {
  const char c = s[at];
  if (c == '{' || c == '}' || c == '[' || c == ']') return at + 1;
  if (c == '"') {
    std::size_t i = at + 1;
    while (i < s.size() && s[i] != '"') i += s[i] == '\\' ? 2 : 1;
    return i < s.size() ? i + 1 : s.size();
  }
  std::size_t i = at + 1;  // a number or a literal
  while (i < s.size() && !is_separator(s[i]) && s[i] != '}' && s[i] != ']') ++i;
  return i;
}

// The offset where token `index` starts, or where the text after the value starts when `index` is the count.
std::size_t offset_of_token(std::string_view s, std::size_t index, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t token = 0;; ++token) {
    if (token == count) break;
    while (at < s.size() && is_separator(s[at])) ++at;
    if (at >= s.size() || token == index) return at;
    at = past_token(s, at);
  }
  while (at < s.size() && is_blank(s[at])) ++at;  // after the value only blanks are skipped
  return at;
}

}  // namespace

std::string place_of_offset(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return " at line " + std::to_string(line) + ", column " + std::to_string(offset - line_start + 1);
}

std::string place_of_token(const Tokens& t, std::size_t index) {
  if (t.source.empty()) return {};
  return place_of_offset(t.source, offset_of_token(t.source, index, t.list.size()));
}

}  // namespace vesk::kit::json
