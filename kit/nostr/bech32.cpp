/*
 * Turns bytes into checksummed text and back, and brings public keys to one form. Encoding
 * regroups bytes into 5-bit values, runs them with the prefix through the checksum and maps each
 * value to a character; decoding goes the other way and tests the checksum before it regroups.
 * Public keys pass through hex: either form is normalised first, then encoded when the npub is
 * wanted.
 */
#include "kit/nostr/bech32.h"

#include <algorithm>
#include <array>

#include "kit/crypto/hex.h"
#include "kit/crypto/wipe.h"
#include "kit/kit_error.h"
#include "kit/text/unicode.h"

namespace vesk::kit::bech32 {
namespace {

constexpr std::string_view charset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr std::size_t checksum_length = 6;

[[noreturn]] void fail(const char* detail) { throw KitError{KitError::InvalidInput{detail}}; }

// Keeps a 30-bit remainder: each step takes off the top five bits, shifts the next value in below,
// and folds in one generator word for each taken bit that is set.
std::uint32_t polymod(std::span<const std::uint8_t> values) {
  static constexpr std::array<std::uint32_t, 5> generator = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa,
                                                             0x3d4233dd, 0x2a1462b3};
  std::uint32_t chk = 1;
  for (std::uint8_t v : values) {
    std::uint32_t top = chk >> 25;
    chk = (chk & 0x1ffffff) << 5 ^ v;
    for (std::size_t i = 0; i < generator.size(); ++i) {
      if ((top >> i) & 1) chk ^= generator[i];
    }
  }
  return chk;
}

// High three bits of each character, a zero, then the low five bits: "npub" gives 3 3 3 3 0 14 16
// 21 2.
std::vector<std::uint8_t> expand_hrp(std::string_view hrp) {
  std::vector<std::uint8_t> out;
  out.reserve(hrp.size() * 2 + 1);
  for (char c : hrp) out.push_back(static_cast<std::uint8_t>(c) >> 5);
  out.push_back(0);
  for (char c : hrp) out.push_back(static_cast<std::uint8_t>(c) & 0x1f);
  return out;
}

// The conversions reserve their whole result first: a vector that grows leaves a copy of a key behind in the block
// it moves out of.
std::vector<std::uint8_t> to_five_bits(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> out;
  // Rounds up: 32 bytes are 256 bits, so 52 values, the last one padded with four zero bits.
  out.reserve((bytes.size() * 8 + 4) / 5);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t b : bytes) {
    // At most four bits wait from the byte before, so twelve hold them and the new byte.
    acc = (acc << 8 | b) & 0xfff;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back((acc >> bits) & 0x1f);
    }
  }
  if (bits > 0) out.push_back((acc << (5 - bits)) & 0x1f);
  return out;
}

std::vector<std::uint8_t> to_bytes(std::span<const std::uint8_t> values) {
  std::vector<std::uint8_t> out;
  out.reserve(values.size() * 5 / 8);
  crypto::WipeAtExit wipe_refused(out);  // disarmed below once the padding is right
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t v : values) {
    acc = (acc << 5 | v) & 0xfff;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back((acc >> bits) & 0xff);
    }
  }
  // Fewer than five bits may be left over, and all must be zero: 52 values carry 260 bits, which
  // give 32 bytes and four padding bits.
  if (bits >= 5 || (acc & ((1u << bits) - 1)) != 0) fail("bad bech32 padding");
  std::vector<std::uint8_t> bytes;
  // The swap leaves out empty, so the wipe at exit does not touch the result.
  bytes.swap(out);
  return bytes;
}

bool is_hex_key(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (!digit) return false;
  }
  return true;
}

}  // namespace

// Every copy made on the way (case-folded text, 5-bit values, checksum input) is wiped: the code may be a secret key.
Decoded decode(std::string_view text) {
  std::string lower = unicode::to_lower(text);
  std::vector<std::uint8_t> values;
  std::vector<std::uint8_t> check;
  const crypto::WipeAtExit wipe_copies(lower, values, check);
  // Splits at the last '1', since the prefix may hold one but the charset does not.
  std::size_t sep = lower.rfind('1');
  if (sep == std::string::npos || sep == 0 || lower.size() - sep - 1 < checksum_length) {
    fail("bad bech32 separator");
  }
  std::string hrp = lower.substr(0, sep);
  values.reserve(lower.size() - sep - 1);
  for (std::size_t i = sep + 1; i < lower.size(); ++i) {
    std::size_t v = charset.find(lower[i]);
    if (v == std::string_view::npos) fail("bad bech32 char");
    values.push_back(static_cast<std::uint8_t>(v));
  }
  check = expand_hrp(hrp);
  // Growing here can move only the expanded prefix; the values, which may be secret, go in
  // afterwards.
  check.reserve(check.size() + values.size());
  check.insert(check.end(), values.begin(), values.end());
  if (polymod(check) != 1) fail("bad bech32 checksum");
  values.resize(values.size() - checksum_length);
  return Decoded{std::move(hrp), to_bytes(values)};
}

std::string encode(std::string_view hrp, std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> values = to_five_bits(data);
  std::vector<std::uint8_t> check = expand_hrp(hrp);
  const crypto::WipeAtExit wipe_copies(values, check);
  check.reserve(check.size() + values.size() + checksum_length);
  check.insert(check.end(), values.begin(), values.end());
  check.insert(check.end(), checksum_length, 0);
  // The six zeros above hold the checksum's place; the xor makes the finished text leave the
  // remainder 1 that decode expects.
  std::uint32_t mod = polymod(check) ^ 1;
  std::string out;
  out.reserve(hrp.size() + 1 + values.size() + checksum_length);
  out += hrp;
  out.push_back('1');
  for (std::uint8_t v : values) out.push_back(charset[v]);
  for (std::size_t i = 0; i < checksum_length; ++i) {
    out.push_back(charset[(mod >> (5 * (checksum_length - 1 - i))) & 0x1f]);
  }
  return out;
}

std::string normalise_pubkey(std::string_view text) {
  std::string lower = unicode::to_lower(unicode::trim(text));
  // An npub of a 32-byte key has 63 characters, so it cannot be mistaken for hex.
  if (is_hex_key(lower)) return lower;
  Decoded decoded = decode(lower);
  if (decoded.hrp != "npub" || decoded.data.size() != 32) fail("not an npub");
  return crypto::to_hex(decoded.data);
}

std::string npub_of(std::string_view text) {
  return encode("npub", crypto::from_hex(normalise_pubkey(text)));
}

}  // namespace vesk::kit::bech32
