/*
 * Builds request URLs and converts text to and from percent-encoding. build_url encodes each query
 * key and value through percent_encode, which shares append_encoded with percent_encode_to, so a
 * std::string and a wiped text receive the same bytes. percent_decode goes the other way and
 * repairs invalid UTF-8.
 */
#include "kit/net/http.h"

#include "kit/ffi/wipe.h"
#include "kit/text/utf8.h"

namespace vesk::kit::http {
namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string build_url(std::string_view base, std::string_view path, const Pairs& query) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url(base);
  url += path;
  bool first = url.find('?') == std::string::npos;
  for (const auto& [key, value] : query) {
    url += first ? '?' : '&';
    first = false;
    url += percent_encode(key) + '=' + percent_encode(value);
  }
  return url;
}

namespace {

template <class Text>
void append_encoded(Text& out, std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  out.reserve(out.size() + text.size());
  for (char ch : text) {
    // Taken as unsigned, since a negative char shifted right would index outside digits.
    auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 0x0f]);
    }
  }
}

}  // namespace

std::string percent_encode(std::string_view text) {
  std::string out;
  append_encoded(out, text);
  return out;
}

void percent_encode_to(wiped::Text& out, std::string_view text) { append_encoded(out, text); }

std::string percent_decode(std::string_view text) {
  std::string bytes;
  // Each step writes one byte and reads at least one, so bytes never outgrows this block and
  // leaves no old copy behind.
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      // "%4a" gives 4 << 4 | 10 = 74, 'J'; an incomplete or non-hex escape stays as written.
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) << 4 | hex_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  // Valid text is handed on as it is; a lossy copy is made only of invalid text, and the bytes it came from are
  // wiped: a decoded value may be a secret.
  if (utf8::is_valid(bytes)) return bytes;
  std::string repaired = utf8::lossy(bytes);
  ffi::wipe(bytes);
  return repaired;
}

}  // namespace vesk::kit::http
