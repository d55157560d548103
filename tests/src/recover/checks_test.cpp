// The recovery area's error, its key-value store calls and the checks every signed feed goes through.
#include <gtest/gtest.h>

#include <stdexcept>

#include "kit/crypto/base64.h"
#include "src/recover/checks.h"
#include "src/recover/recover_error.h"
#include "tests/src/recover/recover_fixtures.h"

namespace recover = kestrin::recover;
using recover::RecoverError;
using recover_test::Bytes;
using recover_test::bytes_of;

namespace {

// The result is dereferenced unchecked, so callers must pass valid base64; here that is text the
// test keys produced.
Bytes decoded(const std::string& b64) { return *vesk::kit::base64::decode(b64); }
std::string encoded(const Bytes& bytes) { return vesk::kit::base64::encode(bytes); }

// S + L, the same signature with a non-canonical S (L is the order of the base point).
Bytes with_s_plus_order(Bytes sig) {
  // Stored lowest byte first, to match how S lies in the signature.
  static const std::uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                          0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  unsigned carry = 0;
  // S is the second half of the 64 bytes. Passing the carry on keeps the 32-byte sum exact: a
  // canonical S is below L, so S + L stays under 2^254 and the last carry is zero. L times the
  // base point is the neutral point, so the curve equation still holds and only a range check on S
  // can refuse the result.
  for (int i = 0; i < 32; ++i) {
    const unsigned sum = sig[32 + i] + kOrder[i] + carry;
    sig[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  return sig;
}

}  // namespace

TEST(RecoverError, DisplayIsTheScreenLine) {
  EXPECT_EQ(RecoverError::failure("wrong key for this file").display(), "wrong key for this file");
  EXPECT_EQ(RecoverError::untrusted("hash mismatch").display(), "hash mismatch");
  EXPECT_EQ(RecoverError::unreachable("offline").display(), "offline");
  EXPECT_EQ(RecoverError::failure("").display(), "");
  // AwaitingCosign is built without any text; display supplies a fixed sentence for it.
  EXPECT_EQ(RecoverError{RecoverError::AwaitingCosign{}}.display(),
            "Waiting for Orik's co-signature on the new restore image.");
  // The display text alone cannot tell the kinds apart, so the alternative held in the variant is
  // checked as well.
  EXPECT_TRUE(std::holds_alternative<RecoverError::Untrusted>(RecoverError::untrusted("x").value));
  EXPECT_TRUE(std::holds_alternative<RecoverError::Unreachable>(RecoverError::unreachable("x").value));
  const RecoverError failed = RecoverError::callback_failed("store gone");
  ASSERT_TRUE(std::holds_alternative<RecoverError::Failure>(failed.value));
  EXPECT_EQ(failed.display(), "callback failed: store gone");
}

namespace {

class ThrowingStore final : public recover::KeyValueStore {
 public:
  std::optional<std::string> get_string(std::string) override { throw std::runtime_error("store failed"); }
  void put_string(std::string, std::optional<std::string>) override { throw std::runtime_error("store failed"); }
};

}  // namespace

TEST(KeyValueStoreCalls, AFailingStoreReadsAsAbsentAndSkipsWrites) {
  ThrowingStore store;
  // A read that throws gives the same answer as a missing key, so callers need no separate path
  // for a broken store.
  EXPECT_EQ(recover::kv_get(store, "k"), std::nullopt);
  recover::kv_put(store, "k", "v");  // no throw
  recover::kv_put(store, "k", std::nullopt);
}

TEST(Ed25519Ok, Table) {
  const auto& keys = recover_test::Keys::get();
  // The line break and the bytes ff fe show that the signature covers raw bytes, which need not be
  // text.
  const Bytes message = bytes_of("runbook body\n\xff\xfe not text");
  const std::string sig = keys.sign(message);
  const Bytes sig_bytes = decoded(sig);
  // The signature is passed as base64 text, so one 0xff byte put in at index 10 makes that text
  // invalid UTF-8.
  Bytes not_utf8 = bytes_of(sig);
  not_utf8.insert(not_utf8.begin() + 10, 0xff);
  Bytes small_order_key(32, 0);
  small_order_key[0] = 1;  // the neutral point: a signature (R = neutral, S = 0) a lax check accepts
  const Bytes key_bytes = decoded(keys.verify_key_b64());
  // The first 32 bytes hold R and the last 32 hold S. With S = 0 and both R and the key neutral,
  // S·B = R + h·A becomes neutral = neutral, whatever the message hash h is.
  Bytes neutral_sig(64, 0);
  neutral_sig[0] = 1;
  struct Row {
    const char* name;
    Bytes message;
    Bytes signature;
    std::string key;
    bool ok;
  };
  // The 31-byte key and the 63-byte signature are encoded again as well-formed base64, so only
  // their length can be the reason for the refusal.
  const Row rows[] = {
      {"openssl signature", message, bytes_of(sig), keys.verify_key_b64(), true},
      {"white space around both", message, bytes_of("  " + sig + "\n"), " " + keys.verify_key_b64() + "\r\n", true},
      {"other message", bytes_of("runbook body"), bytes_of(sig), keys.verify_key_b64(), false},
      {"other key", message, bytes_of(sig), keys.other_verify_key_b64(), false},
      {"signature bytes not UTF-8", message, not_utf8, keys.verify_key_b64(), false},
      {"non-canonical S", message, bytes_of(encoded(with_s_plus_order(sig_bytes))), keys.verify_key_b64(), false},
      {"small-order key", message, bytes_of(encoded(neutral_sig)), encoded(small_order_key), false},
      {"key of 31 bytes", message, bytes_of(sig), encoded(Bytes(key_bytes.begin(), key_bytes.end() - 1)), false},
      {"signature of 63 bytes", message, bytes_of(encoded(Bytes(sig_bytes.begin(), sig_bytes.end() - 1))),
       keys.verify_key_b64(), false},
      {"signature not base64", message, bytes_of("not base64!"), keys.verify_key_b64(), false},
      {"key not base64", message, bytes_of(sig), "AQ ID", false},
      {"empty", message, {}, "", false},
  };
  for (const Row& row : rows) EXPECT_EQ(recover::ed25519_ok(row.message, row.signature, row.key), row.ok) << row.name;
}

TEST(DigestsAndHex, LowerCaseDigits) {
  // The byte 0a must keep its leading zero: two digits for each byte.
  EXPECT_EQ(recover::hex(Bytes{0x0a, 0xff}), "0aff");
  EXPECT_EQ(recover::hex(Bytes{}), "");
  EXPECT_EQ(recover::sha256_hex(bytes_of("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(recover::sha256_hex(Bytes{}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}
