/*
 * Checks base64 encoding and two decoders, one that demands padding and one that also takes
 * unpadded text. Both report bad text as an empty optional, so the tests look for a missing value,
 * not an exception.
 */
#include <gtest/gtest.h>

#include "kit/crypto/base64.h"

namespace vesk::kit::base64 {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Base64, EncodesThePublishedVectors) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, encoded] : cases) {
    EXPECT_EQ(encode(plain), encoded);
    EXPECT_EQ(decode(encoded), bytes_of(plain)) << encoded;
    EXPECT_EQ(decode_padding_optional(encoded), bytes_of(plain)) << encoded;
  }
  EXPECT_EQ(encode_unpadded(bytes_of("f")), "Zg");
  // 0xfb 0xff splits into the six-bit values 62, 63 and 60, so both + and / of the standard
  // alphabet appear.
  EXPECT_EQ(encode(Bytes{0xfb, 0xff}), "+/8=");
}

TEST(Base64, StrictDecodingRefusesNonCanonicalText) {
  const std::string_view refused[] = {
      "Zg",        // padding missing
      "Zg=",       // padding short
      "Zh==",      // non-zero trailing bits
      "Zm9=",      // non-zero trailing bits
      "Zg==Zg==",  // padding inside
      "Z===",      "====",  "Zm9v\n", " Zm9v", "Zm9v YmFy",
      "-_8=",      // URL-safe alphabet
      "Zm9vY",
  };
  for (auto text : refused) EXPECT_FALSE(decode(text).has_value()) << text;
}

TEST(Base64, PaddingOptionalDecodingStillRefusesBadText) {
  EXPECT_EQ(decode_padding_optional("Zg"), bytes_of("f"));
  EXPECT_EQ(decode_padding_optional("Zm8"), bytes_of("fo"));
  // Padding is whole or absent: Zg== and Zg decode, Zg= does not. Zh leaves the spare bits 0001,
  // and a lone last character carries six bits, too few for a byte.
  const std::string_view refused[] = {"Zh", "Zm9", "Zg=", "Z", "Zm9vY", "Zg==\n", "-_8"};
  for (auto text : refused) EXPECT_FALSE(decode_padding_optional(text).has_value()) << text;
}

}  // namespace
}  // namespace vesk::kit::base64
