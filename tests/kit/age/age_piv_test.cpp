// piv-p256 stanzas opened through a software slot key, against files from the Python test encoder.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/kit/age/age_files.h"
#include "tests/support/error_detail.h"
#include "kit/age/exports.h"
#include "kit/age/header.h"
#include "kit/age/piv_p256.h"
#include "kit/nostr/bech32.h"
#include "kit/crypto/hex.h"

namespace age = vesk::kit::age;
namespace piv = vesk::kit::age::piv_p256;
using agetest::Bytes;
using agetest::bytes_of;
using agetest::SoftSlot;
using agetest::encode;
using agetest::piv_for;
using vesk::kit::KitError;

namespace {

// Opens piv-p256 files with a key held in software, a SoftSlot, in place of a card. A file comes
// from the encoder, age::decrypt_with parses it, and piv::unwrap picks a stanza by the slot's
// public point and calls back for the one private operation, the ECDH. The slot counts those
// calls, so the tests can tell a refusal made before the card is asked from one made after.
// Callbacks hold the slot by reference, so it must outlive them. Later tests cover the point
// helpers, the YubiKey identity string and the exported calls.
piv::Ecdh ecdh_of(SoftSlot& slot) {
  return [&slot](std::span<const std::uint8_t> p) { return slot.ecdh(p); };
}

// Writes a recipient for the encoder whose tag, arguments and body are taken as they are, so a
// stanza can be malformed on purpose. Nothing is escaped: a quote or backslash in the tag or an
// argument would break the JSON.
std::string raw(const std::string& tag, const std::vector<std::string>& args, const Bytes& body) {
  std::string json = "{\"type\":\"raw\",\"tag\":\"" + tag + "\",\"args\":[";
  // Only the first argument goes without a leading comma, so {"a","b"} becomes "a","b" and an
  // empty list stays [].
  for (std::size_t i = 0; i < args.size(); ++i) json += (i ? ",\"" : "\"") + args[i] + "\"";
  return json + "],\"body_hex\":\"" + vesk::kit::crypto::to_hex(body) + "\"}";
}

// The public point and the ECDH are passed separately, which lets unwrap look for its stanza
// before it uses the private key.
Bytes open(const Bytes& file, SoftSlot& slot, const piv::Ecdh& ecdh) {
  return age::decrypt_with(file, [&](const auto& stanzas) { return piv::unwrap(stanzas, slot.point(), ecdh); });
}

std::string tag_b64(const SoftSlot& slot) {
  const auto tag = piv::tag(slot.point());
  return agetest::b64(tag);
}

}  // namespace

TEST(AgePivP256, FilesFromTheEncoderOpenWithOneEcdh) {
  agetest::TempDir dir;
  SoftSlot mine;
  SoftSlot other;
  for (std::size_t size : {0u, 100u, 70000u}) {
    const Bytes plaintext = agetest::random_bytes(size);
    // The other slot's stanza comes first, so the matching one is found only by going past it. At
    // 70,000 bytes the payload also spans two 64 KiB chunks.
    const Bytes file = encode(dir, plaintext, piv_for(other) + "," + piv_for(mine));
    // The slot lives through the loop, so the count is reset for each file.
    mine.calls = 0;
    EXPECT_EQ(open(file, mine, ecdh_of(mine)), plaintext) << size;
    // One call for two stanzas shows that the foreign one is ruled out by its tag, without an
    // ECDH.
    EXPECT_EQ(mine.calls, 1);
    EXPECT_TRUE(piv::is_for(age::stanzas(file), mine.point()));
  }
}

TEST(AgePivP256, AFileForAnotherCardNeverAsksTheCard) {
  agetest::TempDir dir;
  SoftSlot mine;
  SoftSlot other;
  const Bytes file = encode(dir, bytes_of("x"), piv_for(other));
  EXPECT_EQ(kestrin_test::kit_error_text([&] { open(file, mine, ecdh_of(mine)); }), "age: wrong key for this file");
  // The error alone would not prove this: a wrong ECDH result could fail too. The zero shows the
  // card was left alone.
  EXPECT_EQ(mine.calls, 0);
  EXPECT_FALSE(piv::is_for(age::stanzas(file), mine.point()));
}

TEST(AgePivP256, UnwrapFailures) {
  agetest::TempDir dir;
  SoftSlot mine;
  SoftSlot other;
  const Bytes other_compressed = [&] {
    const auto c = piv::compress(other.point());
    return Bytes(c.begin(), c.end());
  }();
  const std::string tag = tag_b64(mine);
  const Bytes good = encode(dir, bytes_of("x"), piv_for(mine));
  // Builds a callback that ignores the point and returns n bytes of 7, to test what unwrap does
  // with a secret of the wrong length or value.
  const auto secret_of = [](std::size_t n) { return [n](std::span<const std::uint8_t>) { return Bytes(n, 7); }; };

  EXPECT_EQ(kestrin_test::kit_error_text([&] { open(good, mine, secret_of(33)); }), "age: the YubiKey returned a 33-byte secret, not 32");
  EXPECT_EQ(kestrin_test::kit_error_text([&] { open(good, mine, secret_of(0)); }), "age: the YubiKey returned a 0-byte secret, not 32");
  // At 32 bytes the length check passes, so the wrong secret is noticed only when the wrapped key
  // fails to authenticate.
  EXPECT_EQ(kestrin_test::kit_error_text([&] { open(good, mine, secret_of(32)); }), "age: age authentication failed");
  EXPECT_EQ(kestrin_test::kit_error_text([&] {
              open(good, mine, [](std::span<const std::uint8_t>) -> Bytes { throw KitError{KitError::Crypto{"card"}}; });
            }),
            "crypto: card")
      << "the ECDH failure comes back unchanged";

  // The first stanza carries this slot's tag and a valid share, but its body is filler. The second
  // is genuine and would open if it were tried.
  const Bytes two_for_me =
      encode(dir, bytes_of("x"), raw("piv-p256", {tag, agetest::b64(other_compressed)}, Bytes(32, 1)) + "," + piv_for(mine));
  mine.calls = 0;
  EXPECT_EQ(kestrin_test::kit_error_text([&] { open(two_for_me, mine, ecdh_of(mine)); }), "age: age authentication failed");
  EXPECT_EQ(mine.calls, 1) << "only the first stanza for the key is tried";

  // A share is a compressed point of 33 bytes and a body is 32 bytes. Each of these two stanzas is
  // one byte short in one of them.
  const Bytes short_share = encode(dir, bytes_of("x"), raw("piv-p256", {tag, agetest::b64(Bytes(32, 2))}, Bytes(32, 1)));
  const Bytes short_body = encode(dir, bytes_of("x"), raw("piv-p256", {tag, agetest::b64(other_compressed)}, Bytes(31, 1)));
  Bytes off_curve(33, 0);  // an x with no point on the curve
  off_curve[0] = 0x02;
  // Tries x = 0, 1, 2 and so on until decompress refuses one. About half of all x values have no
  // point on the curve, so the loop ends after a few steps and leaves the refused value in
  // off_curve.
  for (int i = 0; i < 256; ++i) {
    off_curve[32] = static_cast<std::uint8_t>(i);
    // The helper returns "no error" when nothing was thrown, so any other text means this x was
    // refused.
    if (kestrin_test::kit_error_text([&] { piv::decompress(off_curve); }) != "no error") break;
  }
  const Bytes bad_point = encode(dir, bytes_of("x"), raw("piv-p256", {tag, agetest::b64(off_curve)}, Bytes(32, 1)));
  mine.calls = 0;
  EXPECT_EQ(kestrin_test::kit_error_text([&] { open(short_share, mine, ecdh_of(mine)); }), "age: damaged piv-p256 stanza");
  EXPECT_EQ(kestrin_test::kit_error_text([&] { open(short_body, mine, ecdh_of(mine)); }), "age: damaged piv-p256 stanza");
  EXPECT_EQ(kestrin_test::kit_error_text([&] { open(bad_point, mine, ecdh_of(mine)); }), "invalid input: not a P-256 point");
  // Covers the three opens above: shape and point are checked before the card is asked.
  EXPECT_EQ(mine.calls, 0);

  // Drops the last byte, leaving 64. With such a point unwrap throws, while is_for just answers
  // false.
  const Bytes short_recipient(mine.point().begin(), mine.point().end() - 1);
  EXPECT_EQ(kestrin_test::kit_error_text([&] { piv::unwrap(age::stanzas(good), short_recipient, ecdh_of(mine)); }),
            "invalid input: an uncompressed P-256 point is 65 bytes starting 04");
  EXPECT_FALSE(piv::is_for(age::stanzas(good), short_recipient));
}

TEST(AgePivP256, PointHelpers) {
  SoftSlot slot;
  // An uncompressed point is 04, then X in bytes 1-32 and Y in bytes 33-64. The lowest bit of byte
  // 64 is therefore the parity of Y, which compress turns into the prefix 03 for odd or 02 for
  // even.
  Bytes odd = slot.point();
  odd[64] |= 1;
  Bytes even = slot.point();
  even[64] &= 0xFE;
  EXPECT_EQ(piv::compress(odd)[0], 0x03);
  EXPECT_EQ(piv::compress(even)[0], 0x02);
  Bytes off_curve = slot.point();
  // Byte 40 lies in Y, so the flip takes the point off the curve while its length and prefix stay
  // right.
  off_curve[40] ^= 1;
  EXPECT_NO_THROW(piv::compress(off_curve)) << "compress only rewrites bytes";

  const auto compressed = piv::compress(slot.point());
  // Y is not stored in the compressed form; decompress has to recover it from X and the parity, so
  // equality checks both.
  const auto round = piv::decompress(compressed);
  EXPECT_EQ(Bytes(round.begin(), round.end()), slot.point());

  // The first row has a good prefix but is a byte short, the second has the right length but a
  // wrong prefix. The third passes both checks, but its x of 32 FF bytes is larger than the field
  // prime.
  const struct {
    Bytes input;
    const char* detail;
  } decompress_cases[] = {
      {Bytes(32, 2), "invalid input: a compressed P-256 point is 33 bytes starting 02 or 03"},
      {Bytes(33, 4), "invalid input: a compressed P-256 point is 33 bytes starting 02 or 03"},
      {[] { Bytes b(33, 0xFF); b[0] = 2; return b; }(), "invalid input: not a P-256 point"},
  };
  for (const auto& c : decompress_cases) EXPECT_EQ(kestrin_test::kit_error_text([&] { piv::decompress(c.input); }), c.detail);
  // One input is too short with the right prefix, the other has the right length with a wrong
  // prefix. tag refuses them with the same text as compress.
  for (const Bytes& bad : {Bytes(64, 4), Bytes(65, 2)}) {
    EXPECT_EQ(kestrin_test::kit_error_text([&] { piv::compress(bad); }), "invalid input: an uncompressed P-256 point is 65 bytes starting 04");
    EXPECT_EQ(kestrin_test::kit_error_text([&] { piv::tag(bad); }), "invalid input: an uncompressed P-256 point is 65 bytes starting 04");
  }
}

TEST(AgeYubiKey, IdentityString) {
  const Bytes tag = {0xDE, 0xAD, 0xBE, 0xEF};
  // Retired PIV slots have consecutive key references from 0x82, so slot n is 0x82 + n - 1 and
  // slot 20 gives 0x95. The pairs are the two ends of the range.
  for (const auto& [slot, reference] : {std::pair{1, 0x82}, std::pair{20, 0x95}}) {
    const std::string id = age::yubikey_identity(0x01020304, static_cast<std::uint8_t>(slot), tag);
    EXPECT_EQ(id.rfind("AGE-PLUGIN-YUBIKEY-1", 0), 0u) << id;
    EXPECT_EQ(id.find_first_of("abcdefghijklmnopqrstuvwxyz"), std::string::npos) << id;
    const auto decoded = vesk::kit::bech32::decode(id);
    // The hyphen belongs to the prefix, since the 1 after it is Bech32's separator. Decoding gives
    // the prefix in lower case although the string is in upper case.
    EXPECT_EQ(decoded.hrp, "age-plugin-yubikey-");
    // The data is the serial in little-endian order, so 0x01020304 becomes 04 03 02 01, then one
    // byte of key reference and the four tag bytes.
    EXPECT_EQ(decoded.data, (Bytes{0x04, 0x03, 0x02, 0x01, static_cast<std::uint8_t>(reference), 0xDE, 0xAD, 0xBE, 0xEF}));
  }
  EXPECT_EQ(kestrin_test::kit_error_text([&] { age::yubikey_identity(1, 0, tag); }), "invalid input: a YubiKey retired slot is 1-20");
  EXPECT_EQ(kestrin_test::kit_error_text([&] { age::yubikey_identity(1, 21, tag); }), "invalid input: a YubiKey retired slot is 1-20");
  EXPECT_EQ(kestrin_test::kit_error_text([&] { age::yubikey_identity(1, 1, Bytes(3, 0)); }), "invalid input: a piv-p256 tag is 4 bytes");
}

TEST(AgeYubiKey, TagOfTheFirstPivStanzaOnly) {
  using vesk::kit::AgeStanza;
  // "3q2+7w" is unpadded base64 for DE AD BE EF. The "x" is no valid share, but finding the tag
  // needs only the first argument to decode.
  const AgeStanza good{"piv-p256", {"3q2+7w", "x"}, {}};
  const AgeStanza bad_tag{"piv-p256", {"!!", "x"}, {}};
  const AgeStanza one_arg{"piv-p256", {"3q2+7w"}, {}};
  EXPECT_EQ(age::yubikey_tag({good}), (piv::Tag{0xDE, 0xAD, 0xBE, 0xEF}));
  // A stanza with one argument is passed over, whereas one with two arguments and an undecodable
  // tag ends the search with no result, even if a good one follows.
  EXPECT_EQ(age::yubikey_tag({one_arg, good}), (piv::Tag{0xDE, 0xAD, 0xBE, 0xEF}));
  EXPECT_EQ(age::yubikey_tag({bad_tag, good}), std::nullopt);
  EXPECT_EQ(age::yubikey_tag({}), std::nullopt);
  EXPECT_EQ(vesk::kit::ffi_io::age_yubikey_tag({good})->size(), 4u);
}

namespace {

// Fits a SoftSlot to the callback interface of the exported functions. It keeps only a reference,
// so the slot must outlive each shared pointer to this object.
class SlotCallback final : public vesk::kit::PivEcdh {
 public:
  explicit SlotCallback(SoftSlot& slot) : slot_(slot) {}
  std::vector<std::uint8_t> ecdh(std::vector<std::uint8_t> point) override { return slot_.ecdh(point); }

 private:
  SoftSlot& slot_;
};

}  // namespace

TEST(AgePivP256, ExportedDecryptCallsTheShellOnlyForItsOwnFiles) {
  agetest::TempDir dir;
  SoftSlot mine;
  SoftSlot other;
  const auto callback = std::make_shared<SlotCallback>(mine);
  const Bytes plaintext = bytes_of("through the shell");
  EXPECT_EQ(vesk::kit::ffi_io::age_decrypt_piv_p256(encode(dir, plaintext, piv_for(mine)), mine.point(), callback),
            plaintext);
  EXPECT_EQ(mine.calls, 1);
  EXPECT_EQ(kestrin_test::kit_error_text([&] {
              vesk::kit::ffi_io::age_decrypt_piv_p256(encode(dir, plaintext, piv_for(other)), mine.point(), callback);
            }),
            "age: wrong key for this file");
  // Still 1 from the first decrypt: the count was not reset, so the file for the other slot caused
  // no callback.
  EXPECT_EQ(mine.calls, 1);
}
