/*
 * One pass decides whether the text can stand bare; otherwise it is wrapped, so an empty text
 * becomes '' and still holds its place as a word.
 */
#include "kit/text/sh_quote.h"

namespace vesk::kit {

namespace {

bool is_plain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
         c == '_' || c == '-' || c == '+' || c == '=' || c == ':' || c == ',' || c == '@';
}

}  // namespace

std::string sh_quote(std::string_view text) {
  bool plain = !text.empty();
  for (char c : text) plain = plain && is_plain(c);
  if (plain) return std::string(text);
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Closes the quotes, adds an escaped apostrophe and reopens them: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace vesk::kit
