// NIP-04 and NIP-44: the published NIP-44 vectors, the kit's refusals, and both directions with nostr-tools.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kit/crypto/base64.h"
#include "kit/crypto/ciphers.h"
#include "kit/crypto/hex.h"
#include "kit/nostr/nip04.h"
#include "kit/nostr/nip44.h"
#include "kit/crypto/schnorr.h"
#include "kit/crypto/sha256.h"
#include "kit/crypto/shared_x.h"
#include "tests/support/child_process.h"
#include "tests/support/error_detail.h"

namespace vesk::kit {
namespace {

using json = nlohmann::json;
using crypto::from_hex;
using crypto::to_hex;

// The static is parsed on the first call and shared by the vector tests after that. Callers get a
// const reference, and operator[] on a const json never inserts a key, so each key they look up
// must exist in the data.
const json& vectors() {
  static const json v =
      json::parse(std::ifstream(std::string(KESTRIN_SOURCE_DIR) + "/tests/data/nip44.vectors.json"))["v2"];
  return v;
}

const auto error_text = kestrin_test::kit_error_detail;

std::vector<std::uint8_t> hex_bytes(const json& value) { return from_hex(value.get<std::string>()); }

// A wrong length is reported but does not stop the test, so the copy is capped at 32 bytes: short
// input leaves trailing zeros, and long input is cut rather than written past the array.
std::array<std::uint8_t, 32> key32(const json& hex) {
  const auto bytes = from_hex(hex.get<std::string>());
  std::array<std::uint8_t, 32> out{};
  EXPECT_EQ(bytes.size(), 32u);
  std::copy_n(bytes.begin(), std::min<std::size_t>(32, bytes.size()), out.begin());
  return out;
}

// Nostr public keys are the 32-byte x coordinate alone, so the result is 64 hex digits with no
// parity prefix.
std::string pubkey_of(const std::string& secret_hex) { return to_hex(crypto::x_only_public_key(from_hex(secret_hex))); }

TEST(Nip44Vectors, ConversationKeys) {
  for (const auto& c : vectors()["valid"]["get_conversation_key"]) {
    EXPECT_EQ(to_hex(crypto::nip44::conversation_key(hex_bytes(c["sec1"]), hex_bytes(c["pub2"]))),
              c["conversation_key"])
        << c["sec1"];
  }
}

TEST(Nip44Vectors, MessageKeys) {
  const auto& v = vectors()["valid"]["get_message_keys"];
  // One conversation key serves the whole list; only the nonce changes, and the three derived keys
  // change with it.
  const auto ck = key32(v["conversation_key"]);
  for (const auto& c : v["keys"]) {
    const auto keys = crypto::nip44::message_keys(ck, key32(c["nonce"]));
    EXPECT_EQ(to_hex(keys.chacha_key), c["chacha_key"]);
    EXPECT_EQ(to_hex(keys.chacha_nonce), c["chacha_nonce"]);
    EXPECT_EQ(to_hex(keys.hmac_key), c["hmac_key"]);
  }
}

TEST(Nip44Vectors, PaddedLengths) {
  for (const auto& c : vectors()["valid"]["calc_padded_len"]) {
    // Each vector is a pair: the plaintext length, then the padded length expected for it.
    EXPECT_EQ(crypto::nip44::padded_len(c[0].get<std::size_t>()), c[1].get<std::size_t>()) << c[0];
  }
}

TEST(Nip44Vectors, EncryptWithTheGivenNonceAndDecrypt) {
  for (const auto& c : vectors()["valid"]["encrypt_decrypt"]) {
    const auto ck = key32(c["conversation_key"]);
    // The vector gives two secrets, so the second public key is derived first. A mismatch here can
    // therefore come from public key derivation as well as from the key agreement.
    EXPECT_EQ(to_hex(crypto::nip44::conversation_key(hex_bytes(c["sec1"]),
                                                     from_hex(pubkey_of(c["sec2"].get<std::string>())))),
              c["conversation_key"]);
    const std::string plaintext = c["plaintext"];
    // Passing the vector's nonce makes encryption deterministic, so the whole payload can be
    // compared. Without that argument the nonce differs on each call.
    EXPECT_EQ(crypto::nip44::encrypt(plaintext, ck, key32(c["nonce"])), c["payload"]);
    EXPECT_EQ(crypto::nip44::decrypt(c["payload"].get<std::string>(), ck), plaintext);
  }
}

TEST(Nip44Vectors, LongMessages) {
  for (const auto& c : vectors()["valid"]["encrypt_decrypt_long_msg"]) {
    std::string plaintext;
    // The vector holds a pattern and a repeat count in place of the long text, and the results are
    // compared by SHA-256 digest.
    for (int i = 0; i < c["repeat"].get<int>(); ++i) plaintext += c["pattern"].get<std::string>();
    const auto ck = key32(c["conversation_key"]);
    const auto payload = crypto::nip44::encrypt(plaintext, ck, key32(c["nonce"]));
    const auto digest = [](const std::string& s) { return to_hex(crypto::sha256(std::string_view(s))); };
    EXPECT_EQ(digest(plaintext), c["plaintext_sha256"]);
    EXPECT_EQ(digest(payload), c["payload_sha256"]);
    EXPECT_EQ(crypto::nip44::decrypt(payload, ck), plaintext);
  }
}

TEST(Nip44Vectors, RefusedPlaintextLengths) {
  // The key is well formed, 64 hex digits for 32 bytes, so the length of the plaintext is the only
  // thing left to refuse.
  const auto ck = key32(std::string(64, '1'));
  for (const auto& length : vectors()["invalid"]["encrypt_msg_lengths"]) {
    EXPECT_EQ(error_text([&] { crypto::nip44::encrypt(std::string(length.get<std::size_t>(), 'a'), ck); }),
              "plaintext length")
        << length;
  }
}

// Each of these public keys has no point with that x, so the peer check answers first, whatever the secret.
TEST(Nip44Vectors, RefusedConversationKeys) {
  for (const auto& c : vectors()["invalid"]["get_conversation_key"]) {
    EXPECT_EQ(error_text([&] { crypto::nip44::conversation_key(hex_bytes(c["sec1"]), hex_bytes(c["pub2"])); }),
              "peer key not on curve")
        << c["note"];
  }
}

TEST(Nip44Vectors, RefusedPayloads) {
  // Maps the note on each vector to the kit's own wording. The lookup uses at(), which throws for
  // a note not listed here, so a new kind of vector fails the test until it gets an entry.
  const std::map<std::string, std::string> texts = {
      {"unknown encryption version", "unsupported encryption version"},
      {"unknown encryption version 0", "invalid payload"},
      {"invalid base64", "invalid base64"},
      {"invalid MAC", "invalid MAC"},
      {"invalid padding", "invalid padding"},
      {"invalid payload length: 0", "unsupported encryption version"},
      {"invalid payload length: 4", "invalid payload"},
      {"invalid payload length: 48", "invalid payload"},
      {"invalid payload length: 92", "invalid payload"},
  };
  for (const auto& c : vectors()["invalid"]["decrypt"]) {
    const auto ck = key32(c["conversation_key"]);
    EXPECT_EQ(error_text([&] { crypto::nip44::decrypt(c["payload"].get<std::string>(), ck); }), texts.at(c["note"]))
        << c["note"];
  }
}

// Secrets 1 and 2 are the smallest valid scalars; zero is refused, as the table in the Refusals
// test shows.
const std::string kAlice = "0000000000000000000000000000000000000000000000000000000000000001";
const std::string kBob = "0000000000000000000000000000000000000000000000000000000000000002";

TEST(Nip44, BothSidesDeriveTheSameKeys) {
  // Each side combines its own secret with the other's public key. Both products are the same
  // curve point, so swapping the roles must not change the key.
  EXPECT_EQ(nip44_conversation_key_hex(kAlice, pubkey_of(kBob)), nip44_conversation_key_hex(kBob, pubkey_of(kAlice)));
  const auto message = nip04_encrypt("hello", kAlice, pubkey_of(kBob));
  EXPECT_EQ(nip04_decrypt(message, kBob, pubkey_of(kAlice)), "hello");
}

TEST(Nip44, LengthLimits) {
  const auto key = nip44_conversation_key_hex(kAlice, pubkey_of(kBob));
  const auto one = nip44_encrypt("x", key);
  // The 34 is a 2-byte length prefix plus the 32 bytes that one character is padded to. 99 bytes
  // make 33 groups of three, so 132 characters without any = sign.
  EXPECT_EQ(one.size(), 132u);  // base64 of 1 + 32 + 34 + 32 = 99 bytes
  EXPECT_EQ(nip44_decrypt(one, key), "x");
  // 65535 is the largest length that the 2-byte prefix can hold, so 65536 is the first one refused
  // at the upper end.
  const std::string longest(65535, 'y');
  EXPECT_EQ(nip44_decrypt(nip44_encrypt(longest, key), key), longest);
  EXPECT_EQ(error_text([&] { nip44_encrypt("", key); }), "plaintext length");
  EXPECT_EQ(error_text([&] { nip44_encrypt(std::string(65536, 'y'), key); }), "plaintext length");
  EXPECT_NE(nip44_encrypt("x", key), one) << "every payload has a fresh nonce";
}

TEST(Nip44, Refusals) {
  const auto key = nip44_conversation_key_hex(kAlice, pubkey_of(kBob));
  auto payload = nip44_encrypt("hello there", key);
  auto bytes = base64::decode(payload).value();
  // The version byte and the 32-byte nonce take up indexes 0 to 32, so index 40 lies in the
  // ciphertext. The MAC covers it, and the change must show up as a MAC failure, not as bad
  // padding.
  bytes[40] ^= 1;
  const auto tampered = base64::encode(bytes);
  // 98 bytes is one below the smallest payload of 99. Filling with 2 also sets a valid version
  // byte, so the refusal is due to the length.
  const auto short_payload = base64::encode(std::vector<std::uint8_t>(98, 2));
  // Removing two hex digits from the key leaves 31 whole bytes, while removing one leaves 63
  // digits, which fails earlier as odd hex. The last case has both a zero secret and an impossible
  // peer key, and fixes that the peer is reported first.
  const struct {
    const char* name;
    std::function<void()> run;
    const char* text;
  } cases[] = {
      {"hash prefix", [&] { nip44_decrypt("#" + payload, key); }, "unsupported encryption version"},
      {"changed ciphertext byte", [&] { nip44_decrypt(tampered, key); }, "invalid MAC"},
      {"98 bytes", [&] { nip44_decrypt(short_payload, key); }, "invalid payload"},
      {"31-byte key", [&] { nip44_encrypt("x", key.substr(2)); }, "expected 32 bytes of hex"},
      {"31-byte key on decrypt", [&] { nip44_decrypt(payload, key.substr(2)); }, "expected 32 bytes of hex"},
      {"odd hex key", [&] { nip44_encrypt("x", key.substr(1)); }, "odd hex length"},
      {"bad hex secret", [&] { nip44_conversation_key_hex(std::string(64, 'z'), pubkey_of(kBob)); }, "bad hex"},
      {"zero secret", [&] { nip44_conversation_key_hex(std::string(64, '0'), pubkey_of(kBob)); }, "bad secret key"},
      {"secret at the group order",
       [&] {
         // This is the order of the secp256k1 group. Valid secrets run from 1 to one below it, so
         // this is the first value refused at the top.
         nip44_conversation_key_hex("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141",
                                    pubkey_of(kBob));
       },
       "bad secret key"},
      {"peer off the curve before a bad secret",
       [&] { nip44_conversation_key_hex(std::string(64, '0'), std::string(64, 'f')); }, "peer key not on curve"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(c.run), c.text) << c.name;
}

TEST(Nip44, ErrorVariants) {
  try {
    // Three hex digits cannot form a key, which counts as bad input from the caller. FAIL() is
    // reached only if nothing was thrown.
    nip44_encrypt("x", "abc");
    FAIL();
  } catch (const KitError& e) {
    EXPECT_NE(std::get_if<KitError::InvalidInput>(&e.value), nullptr);
  }
  try {
    // Here the key is well formed and the empty plaintext is refused by the cipher layer, so the
    // same function reports the other variant.
    nip44_encrypt("", std::string(64, 'a'));
    FAIL();
  } catch (const KitError& e) {
    EXPECT_NE(std::get_if<KitError::Crypto>(&e.value), nullptr);
  }
}

TEST(Nip04, Refusals) {
  const auto peer = pubkey_of(kBob);
  const auto message = nip04_encrypt("hello", kAlice, peer);
  // A NIP-04 message is base64 ciphertext, the marker ?iv= and the base64 iv; the 4 skips the
  // marker. The parts are split so that each case below can damage one and keep the other intact.
  const auto iv = message.substr(message.find("?iv=") + 4);
  const auto ciphertext = message.substr(0, message.find("?iv="));
  const auto invalid_utf8 = [&] {
    // A valid ciphertext of bytes that are not UTF-8, made with the same key.
    const auto shared = crypto::shared_x(from_hex(kBob), from_hex(pubkey_of(kAlice)));
    // The iv only has to match the one appended to the message, so a fixed value will do.
    // Decryption and unpadding then succeed, and the UTF-8 check is what refuses the text.
    const std::array<std::uint8_t, 16> zero_iv{};
    const std::vector<std::uint8_t> bad = {0xff, 0xfe};
    return base64::encode(crypto::aes256_cbc_encrypt(shared, zero_iv, bad)) + "?iv=" + base64::encode(zero_iv);
  }();
  // "hello" pads to one 16-byte block, whose base64 is 24 characters ending in ==. Cutting one
  // leaves 23, which the decoder refuses. 15 bytes are not a whole block and empty ciphertext has
  // no padding to remove, so both give "bad padding".
  const struct {
    const char* name;
    std::string content;
    const char* text;
  } cases[] = {
      {"no marker", ciphertext, "not NIP-04"},
      {"ciphertext not base64", "@@@@?iv=" + iv, "invalid base64"},
      {"non-canonical padding", ciphertext.substr(0, ciphertext.size() - 1) + "?iv=" + iv, "invalid base64"},
      {"iv of 12 bytes", ciphertext + "?iv=" + base64::encode(std::vector<std::uint8_t>(12, 7)), "invalid iv"},
      {"iv not base64", ciphertext + "?iv=###", "invalid iv"},
      {"ciphertext of 15 bytes", base64::encode(std::vector<std::uint8_t>(15, 1)) + "?iv=" + iv, "bad padding"},
      {"empty ciphertext", "?iv=" + iv, "bad padding"},
      {"not UTF-8", invalid_utf8, "invalid utf-8"},
  };
  // The shared secret is the same from both sides, so Alice can open her own message to Bob, and
  // each refusal comes from the damaged content rather than from the keys.
  for (const auto& c : cases) EXPECT_EQ(error_text([&] { nip04_decrypt(c.content, kAlice, peer); }), c.text) << c.name;
  EXPECT_EQ(error_text([&] { nip04_encrypt("x", kAlice, peer.substr(2)); }), "peer key must be 32 bytes");
  EXPECT_EQ(error_text([&] { nip04_decrypt(message, kAlice, std::string(64, 'f')); }), "peer key not on curve");
}

TEST(Nip04, FreshIvEachTime) {
  const auto a = nip04_encrypt("same", kAlice, pubkey_of(kBob));
  const auto b = nip04_encrypt("same", kAlice, pubkey_of(kBob));
  EXPECT_NE(a, b);
  EXPECT_EQ(nip04_decrypt(a, kBob, pubkey_of(kAlice)), "same");
  EXPECT_EQ(nip04_decrypt(b, kBob, pubkey_of(kAlice)), "same");
  // Empty text is allowed here, unlike in NIP-44: padding turns it into one full block, so the
  // ciphertext is not empty.
  EXPECT_EQ(nip04_decrypt(nip04_encrypt("", kAlice, pubkey_of(kBob)), kBob, pubkey_of(kAlice)), "");
}

// nostr-tools on the other side, in both directions.
TEST(NostrToolsPeer, Nip04AndNip44BothWays) {
  const std::string ours = "7f7ff03d123792d6ac594bfa67bf6d0c0ab55b6b1fdb6249303fe861f1ccba9a";
  const std::string theirs = "c15d739894c81a2fcfd3a2df85a0d2c0dbc47a280d092799f144d73d7ae78add";
  // The texts cover a single byte, multi-byte UTF-8 with a joined emoji, the longest NIP-44
  // plaintext, and a newline that has to survive the JSON exchange with the peer.
  const std::vector<std::string> texts = {"a", "hello, nostr", "emoji 🐦‍⬛ and ünïcödé",
                                          std::string(65535, 'z'), "line\nfeed"};
  const auto ck = nip44_conversation_key_hex(ours, pubkey_of(theirs));
  json requests = json::array();
  // This request takes index 0 of the results and lets the peer derive the key from the opposite
  // pair, their secret and our public key.
  requests.push_back({{"op", "nip44_conversation_key"}, {"secret", theirs}, {"peer", pubkey_of(ours)}});
  std::vector<std::string> our_nip44, our_nip04;
  // Each text adds exactly four requests in a fixed order: open our NIP-44, open our NIP-04, then
  // encrypt with NIP-44 and with NIP-04. The checks at the end find the answers by position, so
  // the order here must match the offsets there.
  for (const auto& text : texts) {
    our_nip44.push_back(nip44_encrypt(text, ck));
    our_nip04.push_back(nip04_encrypt(text, ours, pubkey_of(theirs)));
    requests.push_back({{"op", "nip44_decrypt"}, {"payload", our_nip44.back()}, {"key", ck}});
    requests.push_back(
        {{"op", "nip04_decrypt"}, {"secret", theirs}, {"peer", pubkey_of(ours)}, {"content", our_nip04.back()}});
    requests.push_back({{"op", "nip44_encrypt"}, {"plaintext", text}, {"key", ck}});
    requests.push_back({{"op", "nip04_encrypt"}, {"secret", theirs}, {"peer", pubkey_of(ours)}, {"plaintext", text}});
  }
  const json results = json::parse(kestrin_test::run_peer({"node", kestrin_test::peer_path("nostr_crypto_peer.mjs")},
                                                          requests.dump(), std::chrono::seconds(60)));
  // Stops the test on a count mismatch, since the lookups below index the const array without a
  // bounds check.
  ASSERT_EQ(results.size(), requests.size());
  EXPECT_EQ(results[0]["value"], ck);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto& r = results;
    // Skips the key request, then four answers per text. For i = 2 the block starts at 9: 9 and 10
    // are our messages opened by the peer, 11 and 12 are the peer's messages for us to open.
    const std::size_t at = 1 + 4 * i;
    EXPECT_EQ(r[at]["value"], texts[i]) << "nostr-tools opens our NIP-44 payload " << i;
    EXPECT_EQ(r[at + 1]["value"], texts[i]) << "nostr-tools opens our NIP-04 message " << i;
    EXPECT_EQ(nip44_decrypt(r[at + 2]["value"], ck), texts[i]) << "we open their NIP-44 payload " << i;
    EXPECT_EQ(nip04_decrypt(r[at + 3]["value"], ours, pubkey_of(theirs)), texts[i]) << "we open their NIP-04 " << i;
  }
}

}  // namespace
}  // namespace vesk::kit
