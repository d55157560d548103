#include "kit/crypto/base64.h"

#include <openssl/evp.h>

namespace vesk::kit::base64 {
namespace {

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// `body` is the text without padding. True when every character is in the
// alphabet, the length can end a base64 text and the unused bits are zero.
bool canonical_body(std::string_view body) {
  for (char c : body) {
    if (sextet(c) < 0) return false;
  }
  switch (body.size() % 4) {
    case 0: return true;
    case 1: return false;
    case 2: return (sextet(body.back()) & 0x0f) == 0;
    default: return (sextet(body.back()) & 0x03) == 0;
  }
}

std::vector<std::uint8_t> decode_body(std::string_view body) {
  std::string padded(body);
  padded.append((4 - body.size() % 4) % 4, '=');
  std::vector<std::uint8_t> out(padded.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(padded.data()),
                          static_cast<int>(padded.size()));
  if (n < 0) return {};
  out.resize(body.size() * 6 / 8);
  return out;
}

std::string_view strip_padding(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && text[end - 1] == '=' && text.size() - end < 2) --end;
  return text.substr(0, end);
}

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string encode(std::string_view text) {
  return encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string encode_unpadded(std::span<const std::uint8_t> bytes) {
  std::string out = encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string_view body = strip_padding(text);
  if (!canonical_body(body)) return std::nullopt;
  return decode_body(body);
}

std::optional<std::vector<std::uint8_t>> decode_padding_optional(std::string_view text) {
  if (!text.empty() && text.back() == '=') return decode(text);
  if (!canonical_body(text)) return std::nullopt;
  return decode_body(text);
}

}  // namespace vesk::kit::base64
