#include "kit/crypto/base64.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>

#include "kit/crypto/wipe.h"

namespace vesk::kit::base64 {
namespace {

std::string_view strip_padding(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && text[end - 1] == '=' && text.size() - end < 2) --end;
  return text.substr(0, end);
}

// The value of each alphabet character, -1 for every other byte.
constexpr std::array<std::int8_t, 256> kSextets = [] {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}();

int sextet(char c) { return kSextets[static_cast<unsigned char>(c)]; }

// `body` is the text without padding. True when every character is in the
// alphabet, the length can end a base64 text and the unused bits are zero.
bool canonical_body(std::string_view body) {
  int any_bad = 0;
  for (char c : body) any_bad |= sextet(c);
  if (any_bad < 0) return false;
  switch (body.size() % 4) {
    case 0: return true;
    case 1: return false;
    case 2: return (sextet(body.back()) & 0x0f) == 0;
    default: return (sextet(body.back()) & 0x03) == 0;
  }
}

// Decodes a canonical body into a buffer of exactly its decoded length,
// without copying the text: whole quads straight from it, the last partial
// quad through a padded copy of its few characters.
template <class Bytes>
Bytes decode_body(std::string_view body) {
  Bytes out(body.size() * 6 / 8, 0);
  auto* to = reinterpret_cast<unsigned char*>(out.data());
  const std::size_t whole = body.size() / 4 * 4;
  if (whole > 0) {
    EVP_DecodeBlock(to, reinterpret_cast<const unsigned char*>(body.data()), static_cast<int>(whole));
  }
  if (const std::size_t rest = body.size() - whole; rest > 0) {
    std::array<char, 4> quad{'=', '=', '=', '='};
    std::copy_n(body.data() + whole, rest, quad.begin());
    std::array<unsigned char, 3> bytes{};
    EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(quad.data()), 4);
    std::copy_n(bytes.begin(), out.size() - whole / 4 * 3, to + whole / 4 * 3);
  }
  return out;
}

template <class Bytes>
std::optional<Bytes> decode_padded(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string_view body = strip_padding(text);
  if (!canonical_body(body)) return std::nullopt;
  return decode_body<Bytes>(body);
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
  return decode_padded<std::vector<std::uint8_t>>(text);
}

std::optional<std::string> decode_to_string(std::string_view text) { return decode_padded<std::string>(text); }

std::optional<std::vector<std::uint8_t>> decode_padding_optional(std::string_view text) {
  if (!text.empty() && text.back() == '=') return decode(text);
  if (!canonical_body(text)) return std::nullopt;
  return decode_body<std::vector<std::uint8_t>>(text);
}

std::string encode_url(std::span<const std::uint8_t> bytes) {
  std::string out = encode_unpadded(bytes);
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

std::optional<std::vector<std::uint8_t>> decode_url(std::string_view text) {
  // The copy in the standard alphabet is wiped however the decoding ends: the text may be a secret.
  std::string standard(text);
  const crypto::WipeAtExit wipe_copy(standard);
  for (char& c : standard) {
    if (c == '+' || c == '/' || c == '=') return std::nullopt;
    c = c == '-' ? '+' : c == '_' ? '/' : c;
  }
  if (!canonical_body(standard)) return std::nullopt;
  return decode_body<std::vector<std::uint8_t>>(standard);
}

}  // namespace vesk::kit::base64
