/*
 * Checks hex reading and writing, then compares SHA-256 digests with known values through to_hex,
 * so the digest test relies on the hex writer.
 */
#include <gtest/gtest.h>

#include "kit/crypto/hex.h"
#include "kit/kit_error.h"
#include "kit/crypto/sha256.h"

namespace vesk::kit::crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Returns the InvalidInput detail, or a distinct text for another KitError or for no error, so a
// failed comparison shows which happened.
std::string invalid_detail(std::string_view text) {
  try {
    from_hex(text);
  } catch (const KitError& e) {
    if (auto* v = std::get_if<KitError::InvalidInput>(&e.value)) return v->detail;
    return "other KitError: " + e.display();
  }
  return "no error";
}

TEST(Hex, ReadsEitherCaseAndWritesLowerCase) {
  EXPECT_EQ(from_hex(""), Bytes{});
  EXPECT_EQ(from_hex("AbCd"), (Bytes{0xAB, 0xCD}));
  EXPECT_EQ(to_hex(Bytes{0x0A, 0xFF}), "0aff");
  EXPECT_EQ(to_hex(Bytes{}), "");
}

TEST(Hex, RefusesOddLengthAndNonHexDigits) {
  // In UTF-8 é takes two bytes, so it passes the length check and is refused for its digits; a
  // sign or a space is refused even beside a valid digit.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"abc", "odd hex length"}, {"zz", "bad hex"}, {"0g", "bad hex"}, {"0 ", "bad hex"},
      {"+1", "bad hex"},         {"é", "bad hex"},  {"a", "odd hex length"},
  };
  for (auto [text, detail] : cases) EXPECT_EQ(invalid_detail(text), detail) << text;
}

TEST(Sha256, MatchesThePublishedDigests) {
  EXPECT_EQ(to_hex(sha256(std::string_view(""))),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(to_hex(sha256(std::string_view("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace vesk::kit::crypto
