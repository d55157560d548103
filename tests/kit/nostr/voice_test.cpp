// Sealed voice recordings: round trip, an independent AES-256-GCM opening the payload, and the refusals.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "kit/crypto/base64.h"
#include "kit/nostr/voice.h"
#include "tests/support/child_process.h"
#include "tests/support/error_detail.h"

namespace vesk::kit {
namespace {

using kestrin_test::kit_error_detail;

// The bytes follow a fixed pattern cut to 8 bits: byte 0 is 7, byte 1 is 38, and byte 9 is 286 -
// 256 = 30. As 31 is odd, all 256 values appear before the pattern repeats.
std::vector<std::uint8_t> audio_of(std::size_t n) {
  std::vector<std::uint8_t> audio(n);
  for (std::size_t i = 0; i < n; ++i) audio[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return audio;
}

TEST(Voice, RoundTripAndLayout) {
  // The sizes include no audio at all, less than one 16-byte AES block and exactly one block.
  for (const std::size_t n : {0u, 1u, 16u, 1000u, 100000u}) {
    const auto audio = audio_of(n);
    const auto sealed = voice::voice_seal(audio);
    // Sealing adds 28 bytes: a 12-byte nonce in front and a 16-byte tag at the end.
    EXPECT_EQ(sealed.payload.size(), n + 28) << n;
    // 32 key bytes are ten groups of three and two bytes over, which base64 writes as 40 + 4 = 44
    // characters, the last one a single "=".
    EXPECT_EQ(sealed.key_b64.size(), 44u);
    EXPECT_EQ(sealed.key_b64.back(), '=');
    EXPECT_EQ(voice::voice_open(sealed.payload, sealed.key_b64), audio) << n;
  }
}

TEST(Voice, FreshKeyAndNonceEachTime) {
  const auto audio = audio_of(64);
  const auto a = voice::voice_seal(audio);
  const auto b = voice::voice_seal(audio);
  EXPECT_NE(a.key_b64, b.key_b64);
  EXPECT_NE(a.payload, b.payload);
  // The nonces are compared on their own, because the fresh key alone would already make the
  // payloads differ.
  EXPECT_NE(std::vector<std::uint8_t>(a.payload.begin(), a.payload.begin() + 12),
            std::vector<std::uint8_t>(b.payload.begin(), b.payload.begin() + 12));
}

TEST(Voice, KeyWithWhiteSpaceAround) {
  const auto sealed = voice::voice_seal(audio_of(10));
  EXPECT_EQ(voice::voice_open(sealed.payload, "  " + sealed.key_b64 + "\n"), audio_of(10));
  EXPECT_EQ(voice::voice_open(sealed.payload, "\t" + sealed.key_b64 + "\r\n"), audio_of(10));
}

TEST(Voice, Refusals) {
  const auto sealed = voice::voice_seal(audio_of(100));
  const auto other = voice::voice_seal(audio_of(100));
  auto changed = sealed.payload;
  // With 100 bytes of audio the payload is 128 long: nonce at 0 to 11, ciphertext at 12 to 111,
  // tag at 112 to 127. Byte 50 is therefore ciphertext, the last byte is tag and byte 0 is nonce.
  changed[50] ^= 0x01;
  auto changed_tag = sealed.payload;
  changed_tag.back() ^= 0x80;
  auto changed_nonce = sealed.payload;
  changed_nonce[0] ^= 0x01;
  // A key whose standard form holds "+" or "/", so that its URL-safe form really differs.
  std::vector<std::uint8_t> key_bytes(32, 0xfb);
  // Three bytes of 0xfb encode as "+/v7", so this key holds both characters that the URL-safe
  // alphabet replaces.
  const auto plus_key = base64::encode(key_bytes);
  std::string url_safe_key = plus_key;
  for (auto& c : url_safe_key) c = c == '+' ? '-' : c == '/' ? '_' : c;
  ASSERT_NE(url_safe_key, plus_key);

  // One byte less than the 28 that sealing empty audio gives, so it cannot hold both a nonce and a
  // tag.
  const std::vector<std::uint8_t> short_payload(27, 0);
  // The key is checked before the payload: the row with both a bad key and a short payload expects
  // the key's error. Cutting the key to 43 characters removes just its "=", which shows that the
  // padding is required.
  const struct {
    const char* name;
    std::vector<std::uint8_t> payload;
    std::string key;
    const char* text;
  } cases[] = {
      {"31-byte key", sealed.payload, base64::encode(std::vector<std::uint8_t>(31, 1)),
       "a voice key is 32 bytes of base64"},
      {"33-byte key", sealed.payload, base64::encode(std::vector<std::uint8_t>(33, 1)),
       "a voice key is 32 bytes of base64"},
      {"URL-safe key", sealed.payload, url_safe_key, "a voice key is 32 bytes of base64"},
      {"key without padding", sealed.payload, sealed.key_b64.substr(0, 43), "a voice key is 32 bytes of base64"},
      {"empty key", sealed.payload, "", "a voice key is 32 bytes of base64"},
      {"bad key on a short payload", short_payload, "nope", "a voice key is 32 bytes of base64"},
      {"27-byte payload", short_payload, sealed.key_b64, "voice payload too short"},
      {"empty payload", {}, sealed.key_b64, "voice payload too short"},
      {"another recording's key", sealed.payload, other.key_b64, "voice payload failed authentication"},
      {"changed ciphertext byte", changed, sealed.key_b64, "voice payload failed authentication"},
      {"changed tag", changed_tag, sealed.key_b64, "voice payload failed authentication"},
      {"changed nonce", changed_nonce, sealed.key_b64, "voice payload failed authentication"},
  };
  for (const auto& c : cases) {
    // A wrong key and a change to nonce, ciphertext or tag share one text, since GCM only learns
    // that the tag does not match.
    EXPECT_EQ(kit_error_detail([&] { voice::voice_open(c.payload, c.key); }), c.text) << c.name;
  }
}

TEST(Voice, IndependentAesGcmOpensThePayload) {
  const auto audio = audio_of(4096);
  const auto sealed = voice::voice_seal(audio);
  const nlohmann::json request = {{"payload", base64::encode(sealed.payload)}, {"key", sealed.key_b64}};
  kestrin_test::ChildProcess peer({"python3", kestrin_test::peer_path("aes_gcm_open.py")});
  peer.write(request.dump());
  // Marks the end of the request, without which a peer that reads to the end of its input would go
  // on waiting.
  peer.close_stdin();
  const auto opened = base64::decode(peer.read_all(std::chrono::seconds(30)));
  // Output that is not base64, such as an error message from the peer, stops the test here before
  // the optional is read.
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, audio);
}

}  // namespace
}  // namespace vesk::kit
