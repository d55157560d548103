/*
 * Drives the bech32 encoder and decoder and the key normaliser with fixed texts, comparing decoded
 * bytes, encoded text and the exact refusal detail. Calls that may throw go through one helper
 * that turns the outcome into a string, so accepted and refused inputs are compared the same way.
 * The decode tests come first, then encoding, then the two functions that accept a key in hex or
 * npub form and must agree on what they refuse.
 */
#include <gtest/gtest.h>

#include "kit/nostr/bech32.h"
#include "kit/crypto/hex.h"
#include "kit/kit_error.h"

namespace vesk::kit::bech32 {
namespace {

// A key and its npub as NIP-19 publishes them.
constexpr std::string_view key_hex = "7e7e9c42a91bfef19fa929e5fda1b72e0ebc1a4c1141673e2794234d86addf4e";
constexpr std::string_view key_npub = "npub10elfcs4fr0l0r8af98jlmgdh9c8tcxjvz9qkw038js35mp4dma8qzvjptg";

// Folds the outcome into one string: the detail of an InvalidInput, a prefixed text for another
// KitError, or "no error". The prefix keeps an error of the wrong kind from matching an expected
// detail.
std::string invalid_detail(auto&& call) {
  try {
    call();
  } catch (const KitError& e) {
    if (auto* v = std::get_if<KitError::InvalidInput>(&e.value)) return v->detail;
    return "other KitError: " + e.display();
  }
  return "no error";
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

TEST(Bech32, DecodesTheValidChecksumVectors) {
  const std::string_view valid[] = {
      "A12UEL5L",
      "a12uel5l",
      "an83characterlonghumanreadablepartthatcontainsthenumber1andtheexcludedcharactersbio1tt5tgs",
      "abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw",
      "11qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqc8247j",
      "split1checkupstagehandshakeupstreamerranterredcaperred2y9e3w",
      "?1ezyfcl",
      "A12uEL5L",  // mixed case is accepted here
  };
  for (auto text : valid) EXPECT_EQ(invalid_detail([&] { decode(text); }), "no error") << text;
  EXPECT_EQ(decode("A12UEL5L").hrp, "a");
  // 32 data characters of 5 bits make 160 bits, which is 20 bytes; the last six characters are the
  // checksum.
  EXPECT_EQ(decode("abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw").data.size(), 20u);
}

TEST(Bech32, RefusesMalformedTexts) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"pzry9x0s0muk", "bad bech32 separator"},   // no separator
      {"1pzry9x0s0muk", "bad bech32 separator"},  // empty hrp
      {"10a06t8", "bad bech32 separator"},
      {"li1dgmt3", "bad bech32 separator"},       // five characters after the separator
      {"x1b4n0q5v", "bad bech32 char"},
      {"a1qqqd87c\xC3\xA9", "bad bech32 char"},
      {"A1G7SGD8", "bad bech32 checksum"},        // checksum over an upper-case hrp
      {"a12uel5m", "bad bech32 checksum"},
      {"a1pv7wwwr", "bad bech32 padding"},        // five leftover bits
      {"a1qpamnt9j", "bad bech32 padding"},       // non-zero leftover bits
  };
  // The init-capture names an ordinary reference, because some compilers refuse to capture a
  // structured binding directly.
  for (auto [text, detail] : cases) EXPECT_EQ(invalid_detail([&, &text = text] { decode(text); }), detail) << text;
  // Two data characters give 10 bits: one byte and two leftover bits, accepted because they are
  // zero.
  EXPECT_EQ(decode("a1qqqd87cq").data, std::vector<std::uint8_t>{0});
}

TEST(Bech32, DecodesBeyondNinetyCharacters) {
  std::vector<std::uint8_t> data(80);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
  std::string text = encode("lnbc", data);
  // 80 bytes are 640 bits or 128 characters; with "lnbc", the separator and six checksum
  // characters the text has 139.
  ASSERT_GT(text.size(), 90u);
  EXPECT_EQ(decode(text).data, data);
  EXPECT_EQ(decode(upper(text)).data, data);
}

TEST(Bech32, EncodeKeepsTheHrpCaseAndWritesDataInLowerCase) {
  std::string text = encode("NPUB", crypto::from_hex(key_hex));
  EXPECT_TRUE(text.starts_with("NPUB1"));
  // Skips the five characters of "NPUB1", the part that keeps its case.
  for (char c : text.substr(5)) EXPECT_FALSE(std::isupper(static_cast<unsigned char>(c))) << text;
  EXPECT_EQ(encode("npub", crypto::from_hex(key_hex)), key_npub);
}

TEST(Bech32, NormalisesEveryPastedFormOfAKey) {
  const std::string_view forms[] = {
      key_npub,
      key_hex,
      "  npub10elfcs4fr0l0r8af98jlmgdh9c8tcxjvz9qkw038js35mp4dma8qzvjptg\n",
      " 7E7E9C42A91BFEF19FA929E5FDA1B72E0EBC1A4C1141673E2794234D86ADDF4E ",
      "NPUB10ELFCS4FR0L0R8AF98JLMGDH9C8TCXJVZ9QKW038JS35MP4DMA8QZVJPTG",
  };
  for (auto form : forms) {
    EXPECT_EQ(normalise_pubkey(form), key_hex) << form;
    EXPECT_EQ(npub_of(form), key_npub) << form;
  }
}

TEST(Bech32, RefusesWhatIsNotAnNpub) {
  std::string changed_char(key_npub);
  // Index 10 lies past "npub1", in the data. The replacement differs from the old character but
  // stays in the character set, so the checksum is what refuses it.
  changed_char[10] = changed_char[10] == 'q' ? 'p' : 'q';
  std::string outside_set(key_npub);
  outside_set[10] = 'b';
  // The 63-character text is one digit short of a hex key, so it is read as bech32 and fails for
  // want of a separator.
  const std::pair<std::string, std::string_view> cases[] = {
      {"nsec1qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqsmhltgl", "not an npub"},
      {"npub1qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqkxnxjx", "not an npub"},  // 31 bytes
      {std::string(63, 'a'), "bad bech32 separator"},
      {changed_char, "bad bech32 checksum"},
      {outside_set, "bad bech32 char"},
      {"", "bad bech32 separator"},
  };
  for (const auto& [text, detail] : cases) {
    EXPECT_EQ(invalid_detail([&, &text = text] { normalise_pubkey(text); }), detail) << text;
    EXPECT_EQ(invalid_detail([&, &text = text] { npub_of(text); }), detail) << text;
  }
}

}  // namespace
}  // namespace vesk::kit::bech32
