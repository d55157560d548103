// Opening an encrypted server's disk key: files sealed by `age -r` to an `age-keygen` identity, the paper key as
// the shell gives it, and the shape the key inside must have.
#include <gtest/gtest.h>

#include "kit/crypto/base64.h"
#include "src/recover/disk_unlock.h"
#include "src/recover/recover_error.h"
#include "src/rescue/disk_unlock_request.h"
#include "tests/src/recover/recover_fixtures.h"

namespace {

using recover_test::Keys;

// Expected wherever decryption itself fails: another identity, text that is no identity, damaged
// bytes, or a header without a matching recipient.
constexpr const char* kWrongKey = "That key does not open this server's disk key. Check it is the VESK recovery key.";
// Expected when decryption works but the text inside does not have the shape of a disk key.
constexpr const char* kUnusable = "The server sent a disk key that cannot be used.";

// Folds both results into one string so a table can compare them. A RecoverError of another kind
// gets its own prefix, so it cannot pass for the expected message even if the words are the same.
std::string outcome(const recover_test::Bytes& sealed, const std::string& identity) {
  try {
    return "key:" + kestrin::recover::disk_unlock::open(sealed, identity);
  } catch (const kestrin::recover::RecoverError& e) {
    return std::holds_alternative<kestrin::recover::RecoverError::Failure>(e.value) ? e.display()
                                                                                     : "not a Failure: " + e.display();
  }
}

TEST(DiskUnlockOpen, ThePaperKeyOpensAKeyOfTheRightShape) {
  const Keys& keys = Keys::get();
  const std::string longest(512, 'k');
  // After trimming, the key must be 1 to 512 printable ASCII characters with no space inside. The
  // characters ! and ~ are the two ends of that range, and 512 against 513 letters marks the
  // length limit.
  const struct {
    std::string sealed_text;
    std::string result;
  } cases[] = {
      {"  disk-key-123\n", "key:disk-key-123"},
      {"\t!~\r\n", "key:!~"},
      {longest, "key:" + longest},
      {longest + "k", kUnusable},
      {"", kUnusable},
      {" \n ", kUnusable},
      {"two words", kUnusable},
      {"caf\xc3\xa9", kUnusable},
      {"bad\xff", kUnusable},
      {"tab\there", kUnusable},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(keys.seal(c.sealed_text), keys.identity()), c.result) << c.sealed_text;
  }
  const auto sealed = keys.seal("disk-key-123");
  for (const std::string& identity : {"  " + keys.identity() + "\n", "\n" + keys.identity() + " "}) {
    EXPECT_EQ(outcome(sealed, identity), "key:disk-key-123");
  }
  // One flipped bit near the end must make the whole file fail, not yield a slightly different
  // key.
  auto damaged = sealed;
  damaged[damaged.size() - 5] ^= 1;
  EXPECT_EQ(outcome(sealed, keys.other_identity()), kWrongKey);
  EXPECT_EQ(outcome(sealed, "not a key"), kWrongKey);
  EXPECT_EQ(outcome(damaged, keys.identity()), kWrongKey);
  // This header names a passphrase recipient, which an age-keygen identity cannot open.
  EXPECT_EQ(outcome(recover_test::bytes_of("age-encryption.org/v1\n-> scrypt abc 10\n"), keys.identity()), kWrongKey);
}

TEST(DiskUnlockOpen, ARequestFromTheChannelParsesAndOpens) {
  const Keys& keys = Keys::get();
  const std::string sealed_b64 = vesk::kit::base64::encode(keys.seal("  s3cret-disk-key\n"));
  const auto request = kestrin::rescue::disk_unlock_request_parse(
      R"({"type":"unlock_request","hostname":"box","device":"/dev/sda2","sealed":")" + sealed_b64 + R"("})");
  // The parser has already undone the base64, so the sealed bytes go straight to open. They are
  // optional apart from the request itself, hence the two checks.
  ASSERT_TRUE(request && request->sealed);
  EXPECT_EQ(request->hostname, "box");
  EXPECT_EQ(request->device, "/dev/sda2");
  EXPECT_EQ(outcome(*request->sealed, keys.identity()), "key:s3cret-disk-key");
}

}  // namespace
