// Secrets handed across the C interface, called the way a shell calls it: no heap block freed during a call may still
// hold the PIN, key, identity, passphrase or plaintext it carried. Each row is one call and the secrets it touches;
// the shell's own result buffers are zeroed before they are freed, as a careful shell does.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "kit/age/header.h"
#include "kit/age/piv_p256.h"
#include "kit/crypto/base64.h"
#include "kit/crypto/hex.h"
#include "kit/ffi/callback.h"
#include "kit/ffi/wipe.h"
#include "kit/nostr/bech32.h"
#include "src/recover/yubikey_signer.h"
#include "tests/kit/age/age_files.h"
#include "tests/kit/ffi/freed_blocks.h"
#include "tests/src/recover/recover_fixtures.h"
#include "tests/src/recover/yubikey_card_doubles.h"
#include "tests/support/ffi_support.h"

namespace {

using kestrin_test::FreedBlocks;
using Bytes = std::vector<std::uint8_t>;
namespace ffi = vesk::kit::ffi;

constexpr const char* kPin = "7#q!Zp2x";

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The shell's copy of a result: read, then zeroed and freed.
Bytes take(KestrinBuffer buffer) {
  Bytes out(buffer.data, buffer.data + buffer.length);
  ffi::cleanse(buffer.data, buffer.length);
  ffi::free_buffer(buffer);
  return out;
}

// A top-level bytes result arrives length-prefixed.
Bytes take_bytes(KestrinBuffer buffer) { return ffi::decode<Bytes>(take(buffer)); }

struct Row {
  std::string name;
  std::function<void()> call;          // runs while the watch is on; keeps its results for `secrets`
  std::function<std::vector<Bytes>()> secrets;  // what no freed block may hold, asked after the call
};

void expect_wiped(const Row& row) {
  std::optional<FreedBlocks> watch;
  watch.emplace();
  row.call();
  watch->stop();
  const auto secrets = row.secrets();
  ASSERT_FALSE(secrets.empty()) << row.name;
  for (std::size_t i = 0; i < secrets.size(); ++i) {
    EXPECT_FALSE(watch->held(secrets[i])) << row.name << ": secret " << i << " (" << secrets[i].size()
                                          << " bytes) is still in a freed block; " << watch->blocks() << " blocks";
  }
}

class SecretWipe : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!FreedBlocks::available()) GTEST_SKIP() << "this build's allocator reuses blocks unzeroed";
  }
  KestrinCallStatus status = kestrin_test::fresh_status();
  void expect_ok() {
    EXPECT_EQ(status.code, 0);
    if (status.code != 0) ADD_FAILURE() << text(take(status.error_buffer));
    status = kestrin_test::fresh_status();
  }
};

TEST_F(SecretWipe, TheWatchSeesAnArgumentFreedUnwiped) {
  const std::string secret = "an ordinary argument, not declared secret";
  KestrinBuffer result{};
  FreedBlocks watch;
  result = kestrin_ffi_vesk_client_kit_fn_func_probe_echo_string(kestrin_test::buffer_of(secret), &status);
  watch.stop();
  EXPECT_TRUE(watch.held(secret));
  take(result);
}

TEST_F(SecretWipe, AgeIdentitiesPassphrasesAndPlaintexts) {
  const recover_test::Keys& keys = recover_test::Keys::get();
  const std::string plaintext = "the disk key 9f6b1c2e7a4d8e03 stays secret";
  const Bytes sealed = keys.seal(plaintext);
  const std::string disk_key = "disk-key-9f6b1c2e7a4d8e03-stays-secret";
  const Bytes sealed_disk_key = keys.seal("  " + disk_key + "\n");
  std::string lower = keys.identity();
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string pasted;
  pasted.reserve(lower.size() + 64);
  pasted += "my paper key:\n  ";
  pasted += lower;
  pasted += "\nkeep it safe";

  const std::string passphrase = "correct horse battery staple 42";
  const Bytes file_key = agetest::random_bytes(16);
  const std::string header = "age-encryption.org/v1\n" + agetest::scrypt_stanza(file_key, passphrase, 10, "10");
  const Bytes locked = agetest::seal(header, file_key, bytes(plaintext));

  KestrinBuffer out{};
  const std::vector<Row> rows = {
      {"age_decrypt",
       [&] { out = kestrin_ffi_vesk_client_kit_fn_func_age_decrypt(kestrin_test::encoded(sealed),
                                                                   kestrin_test::buffer_of(keys.identity()), &status); },
       [&] {
         EXPECT_EQ(text(take_bytes(out)), plaintext);
         return std::vector<Bytes>{bytes(keys.identity()), bytes(plaintext)};
       }},
      {"disk_unlock_open",
       [&] {
         out = kestrin_ffi_kestrin_core_fn_func_disk_unlock_open(kestrin_test::encoded(sealed_disk_key),
                                                                 kestrin_test::buffer_of(keys.identity()), &status);
       },
       [&] {
         EXPECT_EQ(text(take(out)), disk_key);
         return std::vector<Bytes>{bytes(keys.identity()), bytes(disk_key)};
       }},
      {"age_find_identity",
       [&] { out = kestrin_ffi_vesk_client_kit_fn_func_age_find_identity(kestrin_test::buffer_of(pasted), &status); },
       [&] {
         take(out);
         return std::vector<Bytes>{bytes(keys.identity()), bytes(lower)};
       }},
      {"runbook_identity_from",
       [&] { out = kestrin_ffi_kestrin_core_fn_func_runbook_identity_from(kestrin_test::buffer_of(pasted), &status); },
       [&] {
         take(out);
         return std::vector<Bytes>{bytes(keys.identity()), bytes(lower)};
       }},
      {"age_decrypt_passphrase",
       [&] { out = kestrin_ffi_vesk_client_kit_fn_func_age_decrypt_passphrase(
                 kestrin_test::encoded(locked), kestrin_test::buffer_of(passphrase), &status); },
       [&] {
         EXPECT_EQ(text(take_bytes(out)), plaintext);
         return std::vector<Bytes>{bytes(passphrase), bytes(plaintext), file_key};
       }},
  };
  for (const auto& row : rows) {
    expect_wiped(row);
    expect_ok();
  }
}

TEST_F(SecretWipe, NostrKeysInEveryShape) {
  const Bytes key = vesk::kit::crypto::from_hex("3f1c9a0b7d2e4f68a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718");
  const std::string hex = vesk::kit::crypto::to_hex(key);
  const std::string nsec = vesk::kit::bech32::encode("nsec", key);
  std::string loud = nsec;
  for (char& c : loud) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string peer = "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
  KestrinBuffer out{};
  void* device_key = nullptr;
  Bytes conversation;
  const std::vector<Row> rows = {
      {"principal_key_parse nsec",
       [&] { out = kestrin_ffi_kestrin_core_fn_func_principal_key_parse(kestrin_test::buffer_of(nsec), &status); },
       [&] {
         take(out);
         return std::vector<Bytes>{bytes(nsec), bytes(hex), key};
       }},
      {"principal_key_parse NSEC",
       [&] { out = kestrin_ffi_kestrin_core_fn_func_principal_key_parse(kestrin_test::buffer_of(loud), &status); },
       [&] {
         take(out);
         return std::vector<Bytes>{bytes(loud), bytes(nsec), bytes(hex), key};
       }},
      {"principal_key_parse hex",
       [&] { out = kestrin_ffi_kestrin_core_fn_func_principal_key_parse(kestrin_test::buffer_of(hex), &status); },
       [&] {
         take(out);
         return std::vector<Bytes>{bytes(hex), key};
       }},
      {"DeviceKey.from_hex and secret_hex",
       [&] {
         device_key = kestrin_ffi_vesk_client_kit_fn_constructor_devicekey_from_hex(kestrin_test::buffer_of(hex), &status);
         // A method call takes over the handle it is given: the shell hands it a clone and keeps its own.
         out = kestrin_ffi_vesk_client_kit_fn_method_devicekey_secret_hex(
             kestrin_ffi_vesk_client_kit_fn_clone_devicekey(device_key, &status), &status);
         kestrin_ffi_vesk_client_kit_fn_free_devicekey(device_key, &status);
       },
       [&] {
         EXPECT_EQ(text(take(out)), hex);
         return std::vector<Bytes>{bytes(hex), key};
       }},
      {"nostr_public_key_hex",
       [&] { out = kestrin_ffi_vesk_client_kit_fn_func_nostr_public_key_hex(kestrin_test::buffer_of(hex), &status); },
       [&] {
         take(out);
         return std::vector<Bytes>{bytes(hex), key};
       }},
      {"nostr_sign_event",
       [&] {
         out = kestrin_ffi_vesk_client_kit_fn_func_nostr_sign_event(
             kestrin_test::buffer_of(hex), 1700000000, 1, kestrin_test::buffer_of(std::string("[]")),
             kestrin_test::buffer_of(std::string("hello")), &status);
       },
       [&] {
         take(out);
         return std::vector<Bytes>{bytes(hex), key};
       }},
      {"nip44_conversation_key_hex",
       [&] {
         out = kestrin_ffi_vesk_client_kit_fn_func_nip44_conversation_key_hex(kestrin_test::buffer_of(hex),
                                                                              kestrin_test::buffer_of(peer), &status);
       },
       [&] {
         conversation = take(out);
         return std::vector<Bytes>{bytes(hex), key, conversation, vesk::kit::crypto::from_hex(text(conversation))};
       }},
  };
  for (const auto& row : rows) {
    expect_wiped(row);
    expect_ok();
  }
}

TEST_F(SecretWipe, RescueStickAndVoiceKeys) {
  const Bytes seed = vesk::kit::crypto::from_hex("a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f607182938475665748392");
  const Bytes eph = vesk::kit::crypto::from_hex("c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
  const std::string eph_hex = vesk::kit::crypto::to_hex(eph);
  const std::string grant_id(64, 'a');
  const Bytes audio = bytes("pcm samples of a voice note that is private");
  KestrinBuffer out{};
  Bytes made;
  Bytes payload;
  std::string voice_key;
  const std::vector<Row> rows = {
      {"rescue_new_secret", [&] { out = kestrin_ffi_kestrin_core_fn_func_rescue_new_secret(&status); },
       [&] {
         made = take_bytes(out);
         return std::vector<Bytes>{made};
       }},
      {"rescue_public_hex",
       [&] { out = kestrin_ffi_kestrin_core_fn_func_rescue_public_hex(kestrin_test::encoded(seed), &status); },
       [&] {
         take(out);
         return std::vector<Bytes>{seed};
       }},
      {"RescueChannel.open",
       [&] {
         void* channel = kestrin_ffi_kestrin_core_fn_constructor_rescuechannel_open(
             kestrin_test::encoded(seed), kestrin_test::buffer_of(eph_hex), kestrin_test::buffer_of(grant_id), &status);
         kestrin_ffi_kestrin_core_fn_free_rescuechannel(channel, &status);
       },
       [&] { return std::vector<Bytes>{seed}; }},
      {"stick_public_hex",
       [&] { out = kestrin_ffi_kestrin_core_fn_func_stick_public_hex(kestrin_test::encoded(seed), &status); },
       [&] {
         take(out);
         return std::vector<Bytes>{seed};
       }},
      {"ed25519_sign",
       [&] {
         out = kestrin_ffi_vesk_client_kit_fn_func_ed25519_sign(kestrin_test::encoded(seed),
                                                                kestrin_test::encoded(bytes("statement")), &status);
       },
       [&] {
         take(out);
         return std::vector<Bytes>{seed};
       }},
      {"voice_seal", [&] { out = kestrin_ffi_vesk_client_kit_fn_func_voice_seal(kestrin_test::encoded(audio), &status); },
       [&] {
         const Bytes sealed = take(out);
         ffi::Reader reader(sealed);
         payload = ffi::Codec<Bytes>::read(reader);
         voice_key = ffi::Codec<std::string>::read(reader);
         return std::vector<Bytes>{bytes(voice_key), *vesk::kit::base64::decode(voice_key)};
       }},
      {"voice_open",
       [&] {
         out = kestrin_ffi_vesk_client_kit_fn_func_voice_open(kestrin_test::encoded(payload),
                                                              kestrin_test::buffer_of(voice_key), &status);
       },
       [&] {
         EXPECT_EQ(take_bytes(out), audio);
         return std::vector<Bytes>{bytes(voice_key), *vesk::kit::base64::decode(voice_key)};
       }},
  };
  for (const auto& row : rows) {
    expect_wiped(row);
    expect_ok();
  }
}

class SecretWipeOnTheCard : public SecretWipe {
 protected:
  static void SetUpTestSuite() { card_ = new kestrin_test::PivCard(); }
  static void TearDownTestSuite() {
    delete card_;
    card_ = nullptr;
  }
  void SetUp() override {
    SecretWipe::SetUp();
    if (IsSkipped()) return;
    vesk::kit::json::Value setup = vesk::kit::json::Value::object();
    vesk::kit::json::Value slots = vesk::kit::json::Value::object();
    slots.set("9c", vesk::kit::json::Value::object());
    setup.set("slots", slots);
    setup.set("pin", kPin);  // digits no serial or request of the card's holds
    keys_ = card_->setup(setup);
    port_ = std::make_shared<yubikey_test::CardPort>(*card_);
  }
  std::uint64_t port_handle() {
    return reinterpret_cast<std::uintptr_t>(ffi::box_callback<kestrin::recover::YubiKeyPort>(port_));
  }
  static inline kestrin_test::PivCard* card_ = nullptr;
  std::map<std::uint8_t, Bytes> keys_;
  std::shared_ptr<yubikey_test::CardPort> port_;
};

TEST_F(SecretWipeOnTheCard, PinsFileKeysSharedSecretsAndPlaintexts) {
  const std::string pin = kPin;
  const std::string plaintext = "opened on the card: 5d1e9b77c0aa4f1e";
  const std::string file_key_hex = "7a6b5c4d3e2f10011223344556677889";
  agetest::TempDir dir;
  const std::string stanza =
      "{\"type\":\"piv-p256\",\"recipient_hex\":\"" + vesk::kit::crypto::to_hex(keys_.at(0x9c)) + "\"}";
  const Bytes file = agetest::encode(dir, bytes(plaintext), stanza, file_key_hex);
  // What the card's slot key makes of the file's ephemeral share: the ECDH secret the library is handed.
  const auto stanzas = vesk::kit::age::stanzas(file);
  const Bytes share = *vesk::kit::base64::decode_padding_optional(stanzas.at(0).args.at(1));
  const auto point = vesk::kit::age::piv_p256::decompress(share);
  const Bytes shared = card_->card_ecdh(0x9c, Bytes(point.begin(), point.end()));
  const KestrinBuffer no_steps = kestrin_test::encoded(std::optional<std::shared_ptr<kestrin::recover::SignSteps>>());

  KestrinBuffer out{};
  const std::vector<Row> rows = {
      {"YubiKeyOpener.open",
       [&] {
         void* opener = kestrin_ffi_kestrin_core_fn_constructor_yubikeyopener_new(port_handle(), &status);
         out = kestrin_ffi_kestrin_core_fn_method_yubikeyopener_open(
             kestrin_ffi_kestrin_core_fn_clone_yubikeyopener(opener, &status), kestrin_test::encoded(file),
                                                                     kestrin_test::buffer_of(pin), no_steps, &status);
         kestrin_ffi_kestrin_core_fn_free_yubikeyopener(opener, &status);
       },
       [&] {
         take(out);
         return std::vector<Bytes>{bytes(pin), bytes(plaintext), vesk::kit::crypto::from_hex(file_key_hex), shared};
       }},
      {"YubiKeySession.pin",
       [&] {
         void* session = kestrin_ffi_kestrin_core_fn_constructor_yubikeysession_new(&status);
         kestrin_ffi_kestrin_core_fn_method_yubikeysession_pin(
             kestrin_ffi_kestrin_core_fn_clone_yubikeysession(session, &status), kestrin_test::buffer_of(pin), &status);
         kestrin_ffi_kestrin_core_fn_free_yubikeysession(session, &status);
       },
       [&] { return std::vector<Bytes>{bytes(pin)}; }},
  };
  for (const auto& row : rows) {
    expect_wiped(row);
    expect_ok();
  }
}

TEST_F(SecretWipeOnTheCard, ThePinOfASignature) {
  const std::string pin = kPin;
  auto backend = std::make_shared<yubikey_test::Backend>();
  const KestrinBuffer no_steps = kestrin_test::encoded(std::optional<std::shared_ptr<kestrin::recover::SignSteps>>());
  KestrinBuffer out{};
  expect_wiped({"YubiKeySigner.sign",
                [&] {
                  const auto backend_handle = reinterpret_cast<std::uintptr_t>(
                      ffi::box_callback<kestrin::recover::SignerBackend>(backend));
                  void* signer = kestrin_ffi_kestrin_core_fn_constructor_yubikeysigner_new(port_handle(), backend_handle,
                                                                                           &status);
                  out = kestrin_ffi_kestrin_core_fn_method_yubikeysigner_sign(
                      kestrin_ffi_kestrin_core_fn_clone_yubikeysigner(signer, &status), kestrin_test::encoded(yubikey_test::request()), kestrin_test::buffer_of(pin), no_steps,
                      &status);
                  kestrin_ffi_kestrin_core_fn_free_yubikeysigner(signer, &status);
                },
                [&] {
                  take(out);
                  return std::vector<Bytes>{bytes(pin)};
                }});
  expect_ok();
}

}  // namespace
