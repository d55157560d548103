// Secrets handed across the C interface, called the way a shell calls it: no heap block freed during a call may still
// hold the PIN, key, identity, passphrase or plaintext it carried. Each row is one call and the secrets it touches;
// the shell's own result buffers are zeroed before they are freed, as a careful shell does.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <secp256k1.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>

#include "kit/age/exports.h"
#include "kit/age/header.h"
#include "kit/age/piv_p256.h"
#include "kit/crypto/base64.h"
#include "kit/crypto/hex.h"
#include "kit/ffi/callback.h"
#include "kit/ffi/wipe.h"
#include "kit/link/link_code.h"
#include "kit/net/trusted_roots.h"
#include "kit/nostr/nip98.h"
#include "kit/nostr/signer.h"
#include "kit/nostr/bech32.h"
#include "kit/nostr/nip46.h"
#include "kit/text/unicode.h"
#include "src/error.h"
#include "src/principal/principal_account.h"
#include "src/principal/dev_machine.h"
#include "src/principal/principal_ssh.h"
#include "src/principal/principal_key.h"
#include "src/recover/yubikey_signer.h"
#include "src/recover/yubikey_unlock.h"
#include "src/rescue/relay.h"
#include "src/rescue/stick_key.h"
#include "tests/kit/age/age_files.h"
#include "tests/kit/ffi/freed_blocks.h"
#include "tests/support/rescue_support.h"
#include "tests/src/recover/recover_fixtures.h"
#include "tests/src/recover/yubikey_card_doubles.h"
#include "tests/support/api_fakes.h"
#include "tests/support/api_peer.h"
#include "tests/support/dev_terminal_support.h"
#include "tests/support/ffi_support.h"
#include "tests/support/stream_fakes.h"
#include "tests/support/gpt_image.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_pki.h"

namespace {

using kestrin_test::FreedBlocks;
using Bytes = std::vector<std::uint8_t>;
namespace ffi = vesk::kit::ffi;

// The PIN that the card tests set on the card double and then pass across the boundary, so both
// sides have to use this one text. The search looks for its eight characters in freed memory, so
// the value must be one that does not turn up in other data: a chance match in an unrelated block
// would count as a copy of the PIN.
constexpr const char* kPin = "7#q!Zp2x";

// Keeps the length of the view, so a zero byte inside the text survives and no terminator is
// added. A search for the result therefore matches the text wherever it lies in a block; as_held
// is the variant that also asks for the terminator.
Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The shell's copy of a result: read, then zeroed and freed.
Bytes take(KestrinBuffer buffer) {
  // The copy handed back is an ordinary vector that nothing here zeroes. Results that carry a
  // row's secret are therefore taken in the row's secrets step, after the watch has stopped; the
  // takes inside a running call are for results without one, such as the session state or the
  // answer of PrincipalClient.me.
  Bytes out(buffer.data, buffer.data + buffer.length);
  // Must come before free_buffer. The watch looks at what a block holds when it is freed, so a
  // result released with its contents would be blamed on the library although the shell's side let
  // it go.
  ffi::cleanse(buffer.data, buffer.length);
  ffi::free_buffer(buffer);
  return out;
}

// A top-level bytes result arrives length-prefixed.
Bytes take_bytes(KestrinBuffer buffer) { return ffi::decode<Bytes>(take(buffer)); }

// One checked call, run by expect_wiped in the order before, call, secrets. The functions capture
// the test's locals by reference, so a row may leave something for a later one: voice_open opens
// the payload that voice_seal produced, and nip44_decrypt reads what nip44_encrypt sealed. Such
// rows cannot be swapped.
struct Row {
  std::string name;
  std::function<void()> call;          // runs while the watch is on; keeps its results for `secrets`
  std::function<std::vector<Bytes>()> secrets;  // what no freed block may hold, asked after the call
  // Runs before the watch starts: scripts the peer and builds the call's arguments, whose own copies are the
  // test's and not the library's.
  std::function<void()> before = [] {};
};

// No freed block holds a secret in any form it may have been converted into (as given, UTF-16, UTF-32).
void expect_none_freed(const FreedBlocks& watch, const std::string& name, const std::vector<Bytes>& secrets) {
  // A failure names the secret by its place in the list and its length, not by its value, so the
  // test's log does not print it. The order in which a row lists its secrets is thus what a reader
  // needs to find the one that was left behind.
  for (std::size_t i = 0; i < secrets.size(); ++i) {
    for (const auto& form : kestrin_test::forms_of(secrets[i])) {
      // An expectation rather than an assertion, so one copy found does not hide the others: the
      // remaining forms and secrets are still searched and reported in the same run.
      EXPECT_FALSE(watch.held(form.bytes)) << name << ": secret " << i << " (" << secrets[i].size() << " bytes) as "
                                           << form.name << " is still in " << watch.blocks_holding(form.bytes)
                                           << " of " << watch.blocks() << " freed blocks";
    }
  }
}

// The watch of the row being run, for a call that counts the live blocks holding a secret as it goes.
const FreedBlocks* g_watch = nullptr;

// How many live blocks made during the row's call hold a secret, in any of its forms (made before the watch: the
// count itself frees nothing).
std::size_t live_holding(const std::vector<kestrin_test::SecretForm>& forms) {
  // Needs g_watch, so it may be used only while a row's call is running. The counts of the forms
  // are added up: a block that held a token both as given and as UTF-16 would count twice. Callers
  // that expect 0 are not affected, and the one that expects 1 thereby also says in how many forms
  // the token may be there.
  std::size_t count = 0;
  for (const auto& form : forms) count += g_watch->live_blocks_holding(form.bytes);
  return count;
}

// The order of the steps is the whole point. Arguments are built before the watch, the call runs
// under it, and results are read after it has stopped, so that the freed blocks under examination
// come from the call and not from the test's own preparation or decoding.
void expect_wiped(const Row& row) {
  row.before();
  std::optional<FreedBlocks> watch;
  // Creating the watch is what starts it, so this has to follow before(): the strings and vectors
  // that before() frees while building arguments hold the same secrets and would be found.
  watch.emplace();
  g_watch = &*watch;
  row.call();
  // Stopped before secrets() runs, because that step decodes the results into fresh strings and
  // vectors and frees them without zeroing. Left on, the watch would report those copies as the
  // library's.
  watch->stop();
  const auto secrets = row.secrets();
  // With an empty list the search below would have nothing to look for and the row would pass
  // without having checked anything.
  ASSERT_FALSE(secrets.empty()) << row.name;
  expect_none_freed(*watch, row.name, secrets);
  // The watch is destroyed when this function returns, so the pointer must not outlive it. The
  // next row sets it again to its own watch.
  g_watch = nullptr;
}

// The base of the fixtures in this file. It holds the one call status that the tests pass to the
// library and the check that reads it. A failed call leaves a code and an error buffer in that
// status, so each row has to be followed by expect_ok or by an explicit check and a reset before
// the next row uses it.
class SecretWipe : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, but it returns from this function alone.
    // A derived SetUp that calls this one goes on afterwards, which is why the derived fixtures
    // ask IsSkipped() before they do their own setting up.
    if (!FreedBlocks::available()) GTEST_SKIP() << "this build's allocator reuses blocks unzeroed";
  }
  KestrinCallStatus status = kestrin_test::fresh_status();
  void expect_ok() {
    EXPECT_EQ(status.code, 0);
    // The error buffer is taken just when the code is not 0, since a successful call leaves none
    // to read. Taking it also frees it, and its text then explains the failure in the log.
    if (status.code != 0) ADD_FAILURE() << text(take(status.error_buffer));
    status = kestrin_test::fresh_status();
  }
};

// The control for the other tests: an echo function whose string argument is not treated as a
// secret is freed with its contents, and the watch has to find them. If the watch were blind, the
// remaining tests would pass whatever the library did; this one would fail.
TEST_F(SecretWipe, TheWatchSeesAnArgumentFreedUnwiped) {
  const std::string secret = "an ordinary argument, not declared secret";
  KestrinBuffer result{};
  FreedBlocks watch;
  result = kestrin_ffi_vesk_client_kit_fn_func_probe_echo_string(kestrin_test::buffer_of(secret), &status);
  watch.stop();
  // The echoed result is still allocated here, so it cannot be what the watch found. The match
  // comes from a block that was freed during the call.
  EXPECT_TRUE(watch.held(secret));
  take(result);
}

TEST_F(SecretWipe, AgeIdentitiesPassphrasesAndPlaintexts) {
  const recover_test::Keys& keys = recover_test::Keys::get();
  const std::string plaintext = "the disk key 9f6b1c2e7a4d8e03 stays secret";
  const Bytes sealed = keys.seal(plaintext);
  const std::string disk_key = "disk-key-9f6b1c2e7a4d8e03-stays-secret";
  // The spaces in front and the line break behind are part of the sealed text. The row for
  // disk_unlock_open expects the bare key back, so it also covers the trimming, a step that could
  // easily leave an untrimmed copy behind.
  const Bytes sealed_disk_key = keys.seal("  " + disk_key + "\n");
  std::string lower = keys.identity();
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char can hold.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string pasted;
  // Room for the identity and the 29 characters around it (16 before, 13 after) at once. Without
  // it the appends could outgrow the string and free a smaller block that already holds part of
  // the identity.
  pasted.reserve(lower.size() + 64);
  pasted += "my paper key:\n  ";
  pasted += lower;
  pasted += "\nkeep it safe";

  const std::string passphrase = "correct horse battery staple 42";
  const Bytes file_key = agetest::random_bytes(16);
  const std::string header = "age-encryption.org/v1\n" + agetest::scrypt_stanza(file_key, passphrase, 10, "10");
  const Bytes locked = agetest::seal(header, file_key, bytes(plaintext));

  // Carries a result from a row's call to its secrets step. That step must take it even when the
  // value is not looked at: taking is what zeroes and frees the buffer, and the next row
  // overwrites this variable.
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
         // A top-level string arrives as its bare bytes, so plain take is enough here. take_bytes
         // would read the first bytes of the text as a length.
         EXPECT_EQ(text(take(out)), disk_key);
         return std::vector<Bytes>{bytes(keys.identity()), bytes(disk_key)};
       }},
      {"age_find_identity",
       [&] { out = kestrin_ffi_vesk_client_kit_fn_func_age_find_identity(kestrin_test::buffer_of(pasted), &status); },
       [&] {
         take(out);
         // Two spellings of one identity. The pasted text holds it in lower case, while
         // keys.identity() is the form as issued, so a copy made by changing the case is found as
         // well as a copy of the input.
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
         // The file key is not an argument of this call. The library recovers it from the stanza
         // with the passphrase and uses it to open the body, so it passes through the library's
         // memory and is searched for like the two values the shell can see.
         return std::vector<Bytes>{bytes(passphrase), bytes(plaintext), file_key};
       }},
  };
  for (const auto& row : rows) {
    expect_wiped(row);
    // The status is checked after the search. A call that had failed on its first argument would
    // hardly have touched the secrets, and finding no copies would then mean little.
    expect_ok();
  }
}

TEST_F(SecretWipe, NostrKeysInEveryShape) {
  // One key in three shapes: 32 raw bytes, 64 hex digits and the bech32 nsec text. The rows search
  // for the raw bytes besides the text they pass in, because reading a text form produces them
  // inside the library.
  const Bytes key = vesk::kit::crypto::from_hex("3f1a86ba1765a9d3e4b6a32af80009510c027b95294c279abd6e595f15b33137");
  const std::string hex = vesk::kit::crypto::to_hex(key);
  const std::string nsec = vesk::kit::bech32::encode("nsec", key);
  std::string loud = nsec;
  // Bech32 may be written wholly in capitals, so this is a valid spelling of the same key. The row
  // that uses it also looks for the lower-case text and the hex, which a reader could produce on
  // the way to the bytes.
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
         // Released while the watch is still on, so that the object's own copy of the key is part
         // of the check. Freed after the call, a destructor that left the key in place would go
         // unnoticed.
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
         // The numbers, the tag list and the content end up in a published event and are not
         // secret. The signing key is the one value here that must be gone, as hex and as bytes.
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
         // This key is computed by the library from the secret and the peer's public key, so the
         // test learns it from the result. It is secret in its own right, since it opens the
         // messages between the two, and is therefore searched for as text and as bytes.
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
  // The payload and the key below are filled in by the secrets step of voice_seal and read by the
  // call of voice_open, so the sealing row has to come first.
  Bytes payload;
  std::string voice_key;
  const std::vector<Row> rows = {
      {"rescue_new_secret", [&] { out = kestrin_ffi_kestrin_core_fn_func_rescue_new_secret(&status); },
       [&] {
         // The library makes this secret itself, so there is nothing to search for until the
         // result has been read. That is why a row gives its secrets as a function that runs after
         // the call and not as a fixed list.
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
         // Opening and freeing both happen inside the call. The channel yields no buffer to take,
         // so what the row checks is the seed argument and whatever the object kept until it was
         // freed.
         void* channel = kestrin_ffi_kestrin_core_fn_constructor_rescuechannel_open(
             kestrin_test::encoded(seed), kestrin_test::buffer_of(eph_hex), kestrin_test::buffer_of(grant_id),
             kestrin_test::buffer_of(kestrin_test::channel_storage()), &status);
         // The free is inside the watch on purpose: memory that the channel held from the seed is
         // let go here.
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
         // The result is a record of two fields, the sealed payload and then the key, without a
         // length in front of the whole. It is taken raw and read field by field; the reader moves
         // forward through these bytes, so the two reads cannot change places.
         const Bytes sealed = take(out);
         ffi::Reader reader(sealed);
         payload = ffi::Codec<Bytes>::read(reader);
         voice_key = ffi::Codec<std::string>::read(reader);
         // The key is handed out as base64 text, but the cipher works on the bytes it spells. Both
         // are searched for, because a block with the decoded key does not contain the text.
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

// ---- recovery words: the phrase, its entropy and every key on the way down the NIP-06 path

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  // The separator goes in front of a word, and not before the first, so the text has no space at
  // either end and can be fed to the key derivation as it is.
  for (const auto& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

// A word as it lies in a std::string's own bytes, terminator included (a lone short word may occur in any text).
Bytes as_held(const std::string& word) {
  Bytes out = bytes(word);
  // The zero narrows the match: "ring" becomes the five bytes r, i, n, g, 0, which "ringing" does
  // not contain. It also means that a word in the middle of a joined phrase is not matched by this
  // form, so the rows list the whole phrase separately.
  out.push_back(0);
  return out;
}

// The entropy the words encode: 11 bits a word, the checksum (one bit for every 3 words) left off.
Bytes entropy_of(const std::vector<std::string>& words) {
  // The list must be in sorted order for the binary search below, and the words must be in it. A
  // word that is not there would yield the index of its neighbour and so the wrong entropy,
  // without an error.
  const auto& list = kestrin::principal_key::words();
  // Out of 33 bits, 32 are entropy and one is checksum. For 12 words that is 132 bits, times 32 /
  // 33 is 128, and 128 / 8 is 16 bytes; 24 words give 32 bytes. The multiplication comes first so
  // that the integer divisions lose nothing.
  Bytes out(words.size() * 11 * 32 / 33 / 8, 0);
  std::size_t bit = 0;
  for (const auto& word : words) {
    const auto index = static_cast<std::size_t>(std::lower_bound(list.begin(), list.end(), word) - list.begin());
    // Takes the 11 bits of an index from the highest down and stops once the output is full. With
    // 12 words the first eleven supply 121 bits, so just the top 7 bits of the last word are used,
    // and its lower 4, the checksum, are dropped.
    for (int i = 10; i >= 0 && bit < out.size() * 8; --i, ++bit) {
      // Bits fill a byte from its highest end. Bit number 9, for example, belongs to byte 1 with
      // the mask 0x80 >> 1, that is 0x40.
      if ((index >> i) & 1) out[bit / 8] |= static_cast<std::uint8_t>(0x80 >> (bit % 8));
    }
  }
  return out;
}

// The derivation step of the key path, done here with OpenSSL and not with the library under test,
// so the search looks for independently computed values. The 64 bytes of output are used by the
// caller as two halves of 32, a key part and a chain code.
Bytes hmac_sha512(const Bytes& key, const Bytes& data) {
  Bytes out(64);
  unsigned int length = 0;
  HMAC(EVP_sha512(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &length);
  return out;
}

// The BIP-39 seed, then the BIP-32 keys m, m/44', m/44'/1237' and m/44'/1237'/0' with their chain codes.
std::vector<Bytes> keys_on_the_path(const std::string& phrase) {
  const std::string salt = "mnemonic";
  Bytes seed(64);
  // The salt is the bare word "mnemonic" because the phrase is used without an additional
  // passphrase, which would otherwise be appended to it. The 2048 rounds and the 64 bytes of
  // output are those of BIP-39; with other values the later keys would not match what the library
  // computes.
  PKCS5_PBKDF2_HMAC(phrase.data(), static_cast<int>(phrase.size()), reinterpret_cast<const unsigned char*>(salt.data()),
                    static_cast<int>(salt.size()), 2048, EVP_sha512(), 64, seed.data());
  std::vector<Bytes> out{seed};
  Bytes i = hmac_sha512(bytes("Bitcoin seed"), seed);
  // The left 32 bytes are the master key, the right 32 its chain code. The chain code is recorded
  // along with the key, because whoever has both can derive the keys below.
  Bytes key(i.begin(), i.begin() + 32);
  Bytes chain(i.begin() + 32, i.end());
  out.push_back(key);
  out.push_back(chain);
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  // Walks the three hardened levels and records key and chain code at each one, so the returned
  // list holds nine values: the seed and four pairs, counting the master. The final key below
  // these levels is not computed here; the nip06 row adds it from the call's result.
  for (const std::uint32_t index : {44u, 1237u, 0u}) {
    // The top bit marks a hardened child, so 44 becomes 0x8000002C. A hardened step mixes in the
    // private key itself, which is why the data below carries the key and not its public point.
    const std::uint32_t hardened = index | 0x8000'0000u;
    // A zero byte, the 32 bytes of the parent key and the 4 bytes of the index make up the 37
    // bytes that are hashed. The leading zero pads the private key to the 33 bytes that a
    // compressed public key would take.
    Bytes data{0};
    data.insert(data.end(), key.begin(), key.end());
    // The index goes in with its highest byte first: 0x8000002C is appended as 80, 00, 00, 2C.
    for (int shift = 24; shift >= 0; shift -= 8) data.push_back(static_cast<std::uint8_t>(hardened >> shift));
    i = hmac_sha512(chain, data);
    // Adds the left half of the output to the parent key, modulo the curve order and in place, so
    // key is now the child. The call reads just the first 32 bytes of i. It returns 0 when the sum
    // is not a valid key, and then the expected values would be meaningless.
    EXPECT_EQ(secp256k1_ec_seckey_tweak_add(ctx, key.data(), i.data()), 1);
    chain.assign(i.begin() + 32, i.end());
    out.push_back(key);
    out.push_back(chain);
  }
  secp256k1_context_destroy(ctx);
  return out;
}

// Checks four calls that handle a recovery phrase. The test works out beforehand what the library
// must compute on its way from the words to the key, so that intermediate values which no argument
// or result shows are searched for as well.
TEST_F(SecretWipe, RecoveryWordsTheirEntropyAndTheKeysOnThePath) {
  const std::vector<std::string> phrase = {"leader", "monkey", "parrot", "ring",   "guide",  "accident",
                                           "before", "fence",  "cannon", "height", "naive", "bean"};
  // Within this test the name hides the helper function text, so results are turned into strings
  // here by other means, such as to_hex or decode.
  const std::string text = joined(phrase);
  const Bytes entropy = entropy_of(phrase);
  const std::vector<Bytes> path_keys = keys_on_the_path(text);
  // Every copy of the phrase the library might make: as one text, or word by word.
  auto phrase_secrets = [&] {
    // The whole phrase covers a copy of the joined text, the entropy a copy of the decoded bits,
    // and the single words a list of strings in which each word has its own memory.
    std::vector<Bytes> secrets{bytes(text), entropy};
    for (const auto& word : phrase) secrets.push_back(as_held(word));
    return secrets;
  };
  auto with_path = [&](std::vector<Bytes> secrets) {
    secrets.insert(secrets.end(), path_keys.begin(), path_keys.end());
    return secrets;
  };
  KestrinBuffer out{};
  std::vector<std::string> made;
  const std::vector<Row> rows = {
      {"principal_key_nip06",
       [&] { out = kestrin_ffi_kestrin_core_fn_func_principal_key_nip06(kestrin_test::encoded(phrase), &status); },
       [&] {
         const Bytes key = take_bytes(out);
         // The known key for this phrase. Apart from checking the result, it shows that the
         // derivation went down the expected path, so that the path keys searched for are the ones
         // the library had in memory.
         EXPECT_EQ(vesk::kit::crypto::to_hex(key), "7f7ff03d123792d6ac594bfa67bf6d0c0ab55b6b1fdb6249303fe861f1ccba9a");
         auto secrets = with_path(phrase_secrets());
         // The end of the path is known from the result alone, so it joins the list here;
         // path_keys stops at the last hardened level.
         secrets.push_back(key);
         return secrets;
       }},
      {"principal_key_parse words",
       [&] { out = kestrin_ffi_kestrin_core_fn_func_principal_key_parse(kestrin_test::buffer_of(text), &status); },
       [&] {
         take(out);
         return with_path(phrase_secrets());
       }},
      {"principal_key_check_phrase",
       [&] { kestrin_ffi_kestrin_core_fn_func_principal_key_check_phrase(kestrin_test::encoded(phrase), &status); },
       phrase_secrets},
      {"principal_key_new_phrase", [&] { out = kestrin_ffi_kestrin_core_fn_func_principal_key_new_phrase(&status); },
       [&] {
         made = ffi::decode<std::vector<std::string>>(take(out));
         EXPECT_EQ(made.size(), 12u);
         // The phrase is newly made by the library, so its entropy is computed back from the words
         // that were returned. That is the random value the library started from, which the result
         // itself does not show.
         std::vector<Bytes> secrets{entropy_of(made)};
         for (const auto& word : made) secrets.push_back(as_held(word));
         return secrets;
       }},
  };
  for (const auto& row : rows) {
    expect_wiped(row);
    expect_ok();
  }
}

TEST_F(SecretWipe, AMistypedRecoveryWordIsNamedByItsPlace) {
  std::vector<std::string> phrase = {"leader", "monkey", "parrot", "ring",   "guide",  "accident",
                                     "before", "fence",  "cannon", "height", "naive", "bean"};
  // Index 6 is the seventh word, counted from 1 as a person does, so the refusal has to say "Word
  // 7". The replacement is a made-up text that the word list does not contain and that is easy to
  // tell apart in memory.
  phrase[6] = "insecq";
  const std::string text = joined(phrase);
  kestrin::principal_key::words();  // the public list, loaded once its growth frees blocks holding every word
  // The whole error is compared. A message that quoted the mistyped word would carry part of the
  // phrase out to the shell and its logs, and would fail here because this one gives just the
  // place.
  const kestrin::KestrinError expected{kestrin::KestrinError::InvalidInput{"Word 7 is not a recovery word."}};
  const std::vector<Row> rows = {
      {"principal_key_parse",
       [&] { take(kestrin_ffi_kestrin_core_fn_func_principal_key_parse(kestrin_test::buffer_of(text), &status)); },
       [&] {
         std::vector<Bytes> secrets{bytes(text)};
         for (const auto& word : phrase) secrets.push_back(as_held(word));
         return secrets;
       }},
      {"principal_key_check_phrase",
       [&] { kestrin_ffi_kestrin_core_fn_func_principal_key_check_phrase(kestrin_test::encoded(phrase), &status); },
       [&] { return std::vector<Bytes>{as_held("insecq"), as_held("accident")}; }},
  };
  for (const auto& row : rows) {
    expect_wiped(row);
    // Code 1 is the declared failure, with an encoded error in the buffer. The assertion stops the
    // test before the next line would try to decode an error that is not there.
    ASSERT_EQ(status.code, 1) << row.name;
    EXPECT_EQ(ffi::decode<kestrin::KestrinError>(take(status.error_buffer)), expected) << row.name;
    // expect_ok cannot be used after an intended failure, since it demands code 0, so the status
    // is put back by hand for the next row.
    status = kestrin_test::fresh_status();
  }
}

// A key in each form a person pastes or scans it in, read or refused: the text, its words, its entropy and its key
// are in no freed block, whatever form the reading put them in (a list of characters holds each as UTF-32).
TEST_F(SecretWipe, APrincipalKeyInEveryFormItIsPastedIn) {
  const std::vector<std::string> phrase = {"leader", "monkey", "parrot", "ring",   "guide",  "accident",
                                           "before", "fence",  "cannon", "height", "naive", "bean"};
  const std::string key_hex = "7f7ff03d123792d6ac594bfa67bf6d0c0ab55b6b1fdb6249303fe861f1ccba9a";
  const Bytes entropy = entropy_of(phrase);
  // Makes sure that the compact form built below holds at least one character outside printable
  // ASCII. With a phrase whose entropy happened to be readable text, that row would no longer
  // exercise raw bytes.
  ASSERT_TRUE(std::any_of(entropy.begin(), entropy.end(), [](std::uint8_t b) { return b < 0x20 || b > 0x7E; }));
  std::string typed;  // capitals and a line break, as a person types them
  // The separator is nothing before the first word, a line break before "before" and a space
  // otherwise. With the capital set on the next line the text reads "Leader monkey parrot ring
  // guide accident", then a new line starting with "before".
  for (const auto& word : phrase) typed += (typed.empty() ? "" : word == "before" ? "\n" : " ") + word;
  typed[0] = 'L';
  std::string eleven;
  // One word short of a phrase, though each of the words is valid. It must be refused as a whole,
  // and the eleven words are still a near-complete secret that has to be gone.
  for (std::size_t i = 0; i < 11; ++i) eleven += (i == 0 ? "" : " ") + phrase[i];
  std::string numbered;
  // Yields lines such as "1. leader", as a phrase is often copied from a numbered sheet. The
  // numbers keep it from being read as a phrase, so this form is among the refused ones.
  for (std::size_t i = 0; i < phrase.size(); ++i) numbered += std::to_string(i + 1) + ". " + phrase[i] + "\n";
  std::string commas;
  for (const auto& word : phrase) commas += (commas.empty() ? "" : ", ") + word;
  std::string compact;  // the QR's bytes, one character each
  // Turns each byte into the character with that number, written as UTF-8. A byte of 0xE9, for
  // instance, becomes the two bytes C3 A9, so this text differs from the raw entropy and both have
  // to be searched for.
  for (const std::uint8_t byte : entropy) vesk::kit::unicode::append_utf8(compact, byte);
  const std::string prefixed = "0x" + key_hex;

  // The same sentence for each refused form. It says what would be accepted and repeats nothing of
  // the input, so the error cannot carry a piece of the key.
  const std::string unknown =
      "Not a key this app understands: scan the key card's QR, or paste an nsec or the recovery words.";
  auto words_of = [&](std::size_t count) {
    std::vector<Bytes> secrets;
    for (std::size_t i = 0; i < count; ++i) secrets.push_back(as_held(phrase[i]));
    return secrets;
  };
  // Takes the list by value and returns it extended, so a form's secrets can be composed in one
  // expression within the table below.
  auto with = [](std::vector<Bytes> secrets, std::initializer_list<Bytes> more) {
    secrets.insert(secrets.end(), more);
    return secrets;
  };
  // One way of presenting the key: the text handed in, the source name the library should report
  // for it, and what must not be left behind. An empty source stands for a refusal and selects the
  // error branch after the call.
  struct Form {
    std::string name;
    std::string input;
    std::optional<std::string> source;  // none: refused as no key
    std::vector<Bytes> secrets;
  };
  // The refused forms list their words and whole text, the accepted ones the entropy too. The
  // compact form lists the twelve words although its input holds none: the key is derived from the
  // phrase, so the words have to be rebuilt from the bytes along the way.
  const std::vector<Form> forms = {
      {"12 words", typed, "words", with(words_of(12), {bytes(typed), bytes(joined(phrase)), entropy})},
      {"11 words", eleven, std::nullopt, with(words_of(11), {bytes(eleven)})},
      {"numbered words", numbered, std::nullopt, with(words_of(12), {bytes(numbered)})},
      {"comma-separated words", commas, std::nullopt, with(words_of(12), {bytes(commas)})},
      {"compact SeedQR", compact, "compact-seedqr", with(words_of(12), {bytes(compact), entropy})},
      {"a key with 0x", prefixed, std::nullopt,
       {bytes(prefixed), bytes(key_hex), vesk::kit::crypto::from_hex(key_hex)}},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form.name);
    KestrinBuffer out{};
    // The row is built in place with three parts, so its before step is the default that does
    // nothing. The argument is therefore made inside the watch, by the call itself.
    expect_wiped({form.name,
                  [&] { out = kestrin_ffi_kestrin_core_fn_func_principal_key_parse(kestrin_test::buffer_of(form.input),
                                                                                   &status); },
                  [&] {
                    // A refused call leaves no result in out, so there is nothing to take. The
                    // secrets are returned in either case, because a refusal has to clean up just
                    // as a success does.
                    if (form.source) {
                      const auto parsed = ffi::decode<kestrin::ParsedKey>(take(out));
                      EXPECT_EQ(parsed.source, *form.source);
                      // The accepted forms spell the same key, so they are compared with one
                      // expected value. A form that was read wrongly would be noticed here even if
                      // it left no copy.
                      EXPECT_EQ(vesk::kit::crypto::to_hex(parsed.secret), key_hex);
                    }
                    return form.secrets;
                  }});
    if (form.source) {
      expect_ok();
    } else {
      ASSERT_EQ(status.code, 1);
      EXPECT_EQ(ffi::decode<kestrin::KestrinError>(take(status.error_buffer)),
                (kestrin::KestrinError{kestrin::KestrinError::InvalidInput{unknown}}));
      status = kestrin_test::fresh_status();
    }
  }
}

// ---- the developer machine's key file and the refresh token that registers it

std::string slurp(const std::filesystem::path& path) {
  const Bytes b = agetest::read_file(path);
  return text(b);
}

// The seed of the folder's private-key file and every base64 line of the file.
std::vector<Bytes> key_file_secrets(const std::filesystem::path& dir) {
  const std::string pem = slurp(dir / "id_ed25519");
  // The seed is read back out of the file with the library's own parser, after the watch has
  // stopped. It is the value inside the file, whose base64 text is collected line by line below; a
  // copy of one does not contain the other.
  const auto seed = kestrin::principal_ssh::openssh_private_seed(pem);
  EXPECT_TRUE(seed.has_value());
  // If the file could not be read the failure is already recorded, and an empty entry takes the
  // place of the seed so that the function does not reach into an empty optional.
  std::vector<Bytes> secrets{seed ? Bytes(seed->begin(), seed->end()) : Bytes{}};
  std::size_t at = 0;
  while (at < pem.size()) {
    const std::size_t end = pem.find('\n', at);
    const std::string line = pem.substr(at, end - at);
    // The lines that start with dashes are the same for each key of this kind and so are not
    // secret. The others go in one by one, so a block holding a single line of the file is found
    // as well as a block holding the whole text.
    if (!line.starts_with("-----")) secrets.push_back(bytes(line));
    at = end + 1;
  }
  return secrets;
}

TEST_F(SecretWipe, TheDeviceKeyItsFileAndTheRefreshToken) {
  kestrin_test::ApiPeer peer;
  peer.script("POST", "/api/principal/ssh/key", 200, R"({"session_id":"ab-12","status":"pending"})");
  testing_support::TempFolder dir;
  const std::string token = "refresh-9d3a41f0c27b4e58a6f1-of-this-person";
  // An object the library calls back into crosses the boundary as an integer handle: it is boxed
  // and the pointer is cast to a number. From here on the library holds it for the machine that is
  // being constructed.
  const auto tokens = reinterpret_cast<std::uintptr_t>(
      ffi::box_callback<vesk::kit::TokenSource>(std::make_shared<kestrin_test::FakeTokens>()));
  void* machine = kestrin_ffi_kestrin_core_fn_constructor_devmachine_new(
      kestrin_test::buffer_of(peer.base()), tokens, kestrin_test::buffer_of(dir.path().string()),
      kestrin_test::buffer_of(std::string("laptop")), &status);
  // Checked before the rows start, so that a failed construction is reported here and not as a
  // puzzling failure of the first sync.
  expect_ok();
  // The seed and every base64 line of the private-key file, once the first sync has made it. (The refresh token is
  // wiped where it crosses the boundary, but the request's JSON body and its text still hold copies.)
  auto key_secrets = [&] { return key_file_secrets(dir.path()); };
  KestrinBuffer out{};
  // Both rows run this same call, and the difference lies in the folder. The first run finds no
  // key and writes the file, the second finds the file and reads it, so the order of the rows
  // decides which path each one takes.
  auto sync = [&] {
    out = kestrin_ffi_kestrin_core_fn_method_devmachine_sync(
        kestrin_ffi_kestrin_core_fn_clone_devmachine(machine, &status),
        kestrin_test::encoded(std::optional<std::string>(token)), &status);
  };
  const std::vector<Row> rows = {
      {"DevMachine.sync making the key", sync, [&] {
         take(out);
         return key_secrets();
       }},
      {"DevMachine.sync reading the key back", sync, [&] {
         take(out);
         return key_secrets();
       }},
  };
  for (const auto& row : rows) {
    expect_wiped(row);
    expect_ok();
  }
  kestrin_ffi_kestrin_core_fn_free_devmachine(machine, &status);
  // Shows that both syncs reached the server. The statuses do not prove that, since sync also
  // returns normally when the server's port is closed, as a later test in this file uses.
  ASSERT_EQ(peer.requests().size(), 2u);
}

// ---- link secrets, the NIP-46 client key and an age plugin's identity and answers

TEST_F(SecretWipe, LinkSecretsInEveryCall) {
  // The secret in its raw form. The library is given the URL-safe base64 text, and checking or
  // parsing a link decodes it, so the rows search for both forms.
  const Bytes raw = agetest::random_bytes(32);
  const std::string secret = vesk::kit::base64::encode_url(raw);
  const std::string device = "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
  // Written as a person pastes it, with blanks in front, a line break behind and an escaped space
  // in the name. The parsed result is expected without these, so the reading has to trim and
  // unescape, which are steps that can make further copies.
  const std::string code = "  vesk://link?v=1&device=" + device + "&secret=" + secret + "&exp=1700000000&name=My%20phone\n";
  const vesk::kit::LinkQr qr{vesk::kit::LinkQr::Device{device, secret, 1700000000, "My phone", "phone"}};
  const vesk::kit::LinkQr ticket{
      vesk::kit::LinkQr::Ticket{device, "https://example.test/", secret, 1700000000, std::nullopt}};
  // Filled by a row's before step and handed over by its call, so it holds one row's argument at a
  // time. Made outside the watch, the copies that building it leaves behind are not counted
  // against the library.
  KestrinBuffer arg{};
  KestrinBuffer out{};
  // A bool crosses the boundary as an 8-bit integer, with 1 for true.
  std::int8_t valid = 0;
  std::string made;
  auto of_secret = [&] { return std::vector<Bytes>{bytes(secret), raw}; };
  const std::vector<Row> rows = {
      {"link_secret_random", [&] { out = kestrin_ffi_vesk_client_kit_fn_func_link_secret_random(&status); },
       [&] {
         made = text(take(out));
         return std::vector<Bytes>{bytes(made), *vesk::kit::base64::decode_url(made)};
       }},
      {"link_secret_is_valid",
       [&] { valid = kestrin_ffi_vesk_client_kit_fn_func_link_secret_is_valid(arg, &status); },
       [&] {
         EXPECT_EQ(valid, 1);
         return of_secret();
       },
       [&] { arg = kestrin_test::buffer_of(secret); }},
      {"link_uri_parse", [&] { out = kestrin_ffi_vesk_client_kit_fn_func_link_uri_parse(arg, &status); },
       [&] {
         const Bytes read = take(out);
         // The link text names no kind of device, so the last field is expected empty, unlike in
         // the qr value that the link_uri row encodes. The escaped "My%20phone" has to come back
         // as "My phone".
         EXPECT_EQ(ffi::decode<vesk::kit::LinkQr>(read), (vesk::kit::LinkQr{vesk::kit::LinkQr::Device{
                                                              device, secret, 1700000000, "My phone", std::nullopt}}));
         return of_secret();
       },
       [&] { arg = kestrin_test::buffer_of(code); }},
      {"link_uri device", [&] { out = kestrin_ffi_vesk_client_kit_fn_func_link_uri(arg, &status); },
       [&] {
         // The secret has to stand in the link unchanged and be followed by a further parameter.
         // The URL-safe alphabet makes this possible, as none of its characters needs escaping in
         // a query.
         EXPECT_NE(text(take(out)).find("&secret=" + secret + "&"), std::string::npos);
         return of_secret();
       },
       [&] { arg = kestrin_test::encoded(qr); }},
      {"link_uri ticket", [&] { out = kestrin_ffi_vesk_client_kit_fn_func_link_uri(arg, &status); },
       [&] {
         take(out);
         return of_secret();
       },
       [&] { arg = kestrin_test::encoded(ticket); }},
  };
  for (const auto& row : rows) {
    expect_wiped(row);
    expect_ok();
  }
}

TEST_F(SecretWipe, TheNip46ClientKey) {
  // The pairing is made before the watch begins, since here it is an argument and the decoded copy
  // belongs to the test. The row examines what the client does with it from construction to
  // release.
  const auto pairing = kestrin_test::decoded<vesk::kit::Nip46Pairing>(
      kestrin_ffi_vesk_client_kit_fn_func_nip46_new_pairing(
          kestrin_test::encoded(std::optional<std::vector<std::string>>()), &status));
  expect_ok();
  const std::string user(64, 'b');
  KestrinBuffer out{};
  expect_wiped({"Nip46Client.new, paired and release",
                [&] {
                  void* client =
                      kestrin_ffi_vesk_client_kit_fn_constructor_nip46client_new(kestrin_test::encoded(pairing), &status);
                  out = kestrin_ffi_vesk_client_kit_fn_method_nip46client_paired(
                      kestrin_ffi_vesk_client_kit_fn_clone_nip46client(client, &status), kestrin_test::buffer_of(user),
                      &status);
                  // Frees the client within the watch, so the secret that it kept between the
                  // calls is checked as well, after paired has already returned a copy of it in
                  // its result.
                  kestrin_ffi_vesk_client_kit_fn_free_nip46client(client, &status);
                },
                [&] {
                  EXPECT_EQ(ffi::decode<vesk::kit::Nip46Pairing>(take(out)).client_secret, pairing.client_secret);
                  // The client secret is a key written as hex. Signing needs the 32 bytes it
                  // spells, so these are searched for next to the text.
                  return std::vector<Bytes>{bytes(pairing.client_secret),
                                            vesk::kit::crypto::from_hex(pairing.client_secret)};
                }});
  expect_ok();
}

// Answers the plugin's one question with a secret whose base64 fills a line of its own.
class SecretAnswers final : public vesk::kit::AgePluginUi {
 public:
  explicit SecretAnswers(std::string answer) : answer_(std::move(answer)) {}
  ~SecretAnswers() override { ffi::wipe(answer_); }  // a careful shell's own copy
  void message(std::string) override {}
  std::optional<bool> confirm(std::string, std::string, std::optional<std::string>) override { return true; }
  // Returns a copy and keeps its own, which the destructor zeroes. The copy leaves this object's
  // hands, so whether it is cleared after use is up to the side that asked the question.
  std::optional<std::string> request_secret(std::string) override { return answer_; }
  std::optional<std::string> request_public(std::string) override { return std::nullopt; }
  void error(std::string, std::string) override {}

 private:
  std::string answer_;
};

// The plugin hands the file key back as base64 on its output: no freed block holds it in any form, nor the
// identity, the answer, or the plaintext. The file's own stanza does not carry the key, so that a copy found can
// only come from the plugin's answer.
TEST_F(SecretWipe, AnAgePluginsIdentityTheSecretsItAskedForAndTheFileKey) {
  agetest::FakePlugin fake;
  const Bytes file_key = agetest::random_bytes(16);
  // The plugin's part, played in order: it asks for a secret and waits, then answers with the key
  // for file 0, then ends. Since the question comes first, the shell's answer has travelled to the
  // plugin before the file is opened.
  fake.script(R"([{"send":"request-secret","text":"PIN?"},{"send":"file-key","args":["0"],"body_hex":")" +
              vesk::kit::crypto::to_hex(file_key) + R"("},{"send":"done"}])");
  const std::string plaintext = "opened through the plugin: 0c7e5a";
  const Bytes file = agetest::seal("age-encryption.org/v1\n" + agetest::stanza("fake", {"abc"}, Bytes(16, 0x5a)),
                                   file_key, bytes(plaintext));
  KestrinBuffer out{};
  // 18 and 30 bytes: base64 lines of 24 and 40 characters, the sizes at which a grown text moved blocks.
  for (const std::string answer : {"pin-5d1e9b77c0aa4f", "passphrase-of-the-card-3b9e41f"}) {
    expect_wiped({"age_decrypt_with_plugin",
                  [&] {
                    // A new object for each round, made inside the call because the handle is
                    // given away with it. Its own copy of the answer is zeroed by its destructor,
                    // so it does not disturb the search.
                    const auto ui = reinterpret_cast<std::uintptr_t>(ffi::box_callback<vesk::kit::AgePluginUi>(
                        std::make_shared<SecretAnswers>(answer)));
                    out = kestrin_ffi_vesk_client_kit_fn_func_age_decrypt_with_plugin(
                        kestrin_test::encoded(file), kestrin_test::buffer_of(fake.program.string()),
                        kestrin_test::buffer_of(fake.identity), ui, &status);
                  },
                  [&] {
                    const auto opened = ffi::decode<vesk::kit::AgePluginOpen>(take(out));
                    EXPECT_EQ(opened.plaintext, bytes(plaintext));
                    // Four values with different routes: the identity goes in as an argument, the
                    // answer comes through the callback, the file key comes from the plugin's
                    // output, and the plaintext leaves as the result.
                    return std::vector<Bytes>{bytes(fake.identity), bytes(answer), file_key, bytes(plaintext)};
                  }});
    expect_ok();
    // The transcript records what the plugin received, in hex. Finding the answer there proves
    // that it really went through the library and the pipe; otherwise the search for leftovers
    // would pass without the secret having been in play.
    EXPECT_NE(fake.transcript().find(vesk::kit::crypto::to_hex(bytes(answer))), std::string::npos);
  }
}

// The YubiKey session runs its plugin over the same pipes: the PIN the shell hands it while the plugin waits, the
// file key the plugin answers with and the plaintext are in no freed block. (The build's own escrow copy is
// replaced by the tests' file, which this build would otherwise refuse to open before its plugin runs.)
TEST_F(SecretWipe, TheYubiKeySessionsPluginItsPinAndTheFileKey) {
  const std::string pin = "pin-7e21c94b05d3";
  const std::string file_key_hex = "5ca1ab1e0ddba11c0ffee0d15ea5e000";  // tests/data/yubikey_escrow.age's
  const std::string identity = "AGE-SECRET-KEY-14Y54P03FF6NPHK0LSZFQPGHYVL85LHJWCTCXYLJUYSS4ZMZRVWESQZ2YKN";
  const Bytes escrow = agetest::read_file(std::filesystem::path(KESTRIN_SOURCE_DIR) / "tests/data/yubikey_escrow.age");
  // Replaces the built-in escrow for the whole process, so it has to be in place before the
  // session opens the file and has to be taken back at the end, or later tests would see it.
  kestrin::recover::yubikey_unlock::set_escrow_for_tests(escrow, 15482391);
  agetest::FakePlugin fake;
  fake.script(R"([{"send":"request-secret","text":"Enter PIN"},{"send":"file-key","args":["0"],"body_hex":")" +
              file_key_hex + R"("},{"send":"done"}])");
  KestrinBuffer out{};
  expect_wiped({"YubiKeySession.open",
                [&] {
                  void* session = kestrin_ffi_kestrin_core_fn_constructor_yubikeysession_new(&status);
                  // The shell's screen: it answers the PIN question from a thread of its own.
                  std::thread screen([&, handle = kestrin_ffi_kestrin_core_fn_clone_yubikeysession(session, &status)] {
                    // This thread runs at the same time as the call to open, which uses the test's
                    // status. A status of its own keeps the two from writing to the same one.
                    KestrinCallStatus own = kestrin_test::fresh_status();
                    // Polls the state until the session says that it wants the PIN. Sent earlier,
                    // the PIN would arrive before the plugin's question, and the row would not
                    // cover the case of an answer given to a waiting plugin.
                    const bool asked = kestrin_test::eventually([&] {
                      const auto state = ffi::decode<kestrin::recover::YubiKeyState>(take(
                          kestrin_ffi_kestrin_core_fn_method_yubikeysession_state(
                              kestrin_ffi_kestrin_core_fn_clone_yubikeysession(handle, &own), &own)));
                      return std::holds_alternative<kestrin::recover::YubiKeyState::EnterPin>(state.value);
                    });
                    EXPECT_TRUE(asked);
                    // Uses up the clone that the thread was given, so there is no handle left to
                    // free here. It is sent even when the question was not seen, with the failure
                    // already recorded above.
                    kestrin_ffi_kestrin_core_fn_method_yubikeysession_pin(handle, kestrin_test::buffer_of(pin), &own);
                  });
                  // Blocks until the plugin has finished, which needs the PIN. That is why the
                  // answer comes from another thread: this one cannot supply it while it waits.
                  out = kestrin_ffi_kestrin_core_fn_method_yubikeysession_open(
                      kestrin_ffi_kestrin_core_fn_clone_yubikeysession(session, &status),
                      kestrin_test::buffer_of(fake.program.string()), kestrin_test::encoded(escrow), &status);
                  // Joined inside the call, so the thread's work with the PIN falls under the
                  // watch and its captured references are still valid.
                  screen.join();
                  kestrin_ffi_kestrin_core_fn_free_yubikeysession(session, &status);
                },
                [&] {
                  // The escrow file ends with a line break that is part of the plaintext. The
                  // search uses the identity without it, so that a copy made after trimming is
                  // found too.
                  EXPECT_EQ(text(take_bytes(out)), identity + "\n");
                  return std::vector<Bytes>{bytes(pin), vesk::kit::crypto::from_hex(file_key_hex), bytes(identity)};
                }});
  expect_ok();
  // Undoes the replacement made at the start, as the escrow is shared by the whole process.
  kestrin::recover::yubikey_unlock::clear_escrow_for_tests();
  EXPECT_NE(fake.transcript().find(vesk::kit::crypto::to_hex(bytes(pin))), std::string::npos);
}

// Adds a PIV card double to the base fixture. The card is made once for the suite, but its slots
// and PIN are set up anew for each test, so a test does not depend on what an earlier one did to
// them.
class SecretWipeOnTheCard : public SecretWipe {
 protected:
  static void SetUpTestSuite() { card_ = new kestrin_test::PivCard(); }
  static void TearDownTestSuite() {
    delete card_;
    card_ = nullptr;
  }
  void SetUp() override {
    SecretWipe::SetUp();
    // The base SetUp may have skipped the test, and a skip does not end this function. Without the
    // check the card would be prepared for a test that is not going to run.
    if (IsSkipped()) return;
    vesk::kit::json::Value setup = vesk::kit::json::Value::object();
    vesk::kit::json::Value slots = vesk::kit::json::Value::object();
    slots.set("9c", vesk::kit::json::Value::object());
    setup.set("slots", slots);
    setup.set("pin", kPin);  // digits no serial or request of the card's holds
    // The card answers the setup with its public keys by slot number. The tests look up 0x9c, the
    // slot asked for above, to encrypt a file that this card can open.
    keys_ = card_->setup(setup);
    port_ = std::make_shared<yubikey_test::CardPort>(*card_);
  }
  // Boxes the shared port anew at each call, because a constructor takes over the handle it is
  // given. The handles lead to the same port object and thus to the same card.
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
  // Encrypts for the public key that this card holds in its slot, so opening the file needs the
  // card's private key. The file key is a fixed value and not a random one, so the test knows what
  // to search for.
  const std::string stanza =
      "{\"type\":\"piv-p256\",\"recipient_hex\":\"" + vesk::kit::crypto::to_hex(keys_.at(0x9c)) + "\"}";
  const Bytes file = agetest::encode(dir, bytes(plaintext), stanza, file_key_hex);
  // What the card's slot key makes of the file's ephemeral share: the ECDH secret the library is handed.
  const auto stanzas = vesk::kit::age::stanzas(file);
  // The second argument of the stanza is the ephemeral public key, in base64 without padding as
  // age writes it. It is a compressed point, hence the decompression before the card can be asked.
  const Bytes share = *vesk::kit::base64::decode_padding_optional(stanzas.at(0).args.at(1));
  const auto point = vesk::kit::age::piv_p256::decompress(share);
  // Asks the card for the agreement beforehand, outside the watch. This value passes through the
  // library when it opens the file, but shows in no argument or result, so this is the one way for
  // the test to know it.
  const Bytes shared = card_->card_ecdh(0x9c, Bytes(point.begin(), point.end()));
  // An optional callback that is absent, in its encoded form. A call takes its buffers over, so
  // this one serves a single row; another row that needs it has to encode its own.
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
         // No file is being opened here, so nobody is waiting for the PIN. It crosses the boundary
         // all the same and has to be cleared even though it is not put to use.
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

// The signing counterpart of the opening test. The request and the signature are not secret, so
// the PIN is the one value looked for; the signer is also freed under the watch, in case it kept a
// copy.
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

// ---- credentials on every request path: tokens, refresh tokens, e-mailed codes, link secrets, voice keys and
// rescue passwords, each against the scripted server answering with known tokens, accepted and refused; then the
// private messages of NIP-04 and NIP-44 and the stick's seed on its way into the image.

// A careful shell's secret store: a value it lets go of is zeroed first.
class CarefulStore final : public kestrin::SecretStore {
 public:
  // The map frees its strings without zeroing them, and the store may be released while a watch is
  // on, so the values are cleared first.
  ~CarefulStore() override {
    for (auto& [key, value] : values_) ffi::wipe(value);
  }
  std::optional<std::string> get(std::string key) override {
    const auto at = values_.find(key);
    if (at == values_.end()) return std::nullopt;
    return at->second;
  }
  void set(std::string key, std::string value) override {
    auto& slot = values_[key];
    // Cleared before the assignment, because that may move the string to a larger block and free
    // the old one with the previous value in it. For a key that is new the slot is empty and this
    // does nothing.
    ffi::wipe(slot);
    slot = value;
    // The parameter is this function's own copy and is freed on return, so it has to be zeroed as
    // well, after it has been stored.
    ffi::wipe(value);
  }
  void remove(std::string key) override {
    const auto at = values_.find(key);
    if (at == values_.end()) return;
    // Erasing frees the node together with the string inside it, so the value has to be zeroed
    // before that.
    ffi::wipe(at->second);
    values_.erase(at);
  }

 private:
  std::map<std::string, std::string> values_;
};

class RelayKey final : public kestrin::RelaySigner {
 public:
  // Makes a signer over the same key each time it is asked, so the relay client keeps one identity
  // across the rows of the test.
  std::shared_ptr<vesk::kit::NostrSigner> signer() override { return key->signer(); }
  vesk::kit::ffi::Ref<vesk::kit::DeviceKey> key = vesk::kit::DeviceKey::generate();
};

template <class T>
std::uint64_t boxed(std::shared_ptr<T> object) {
  // Moves the pointer into the box, so the caller keeps no share of the object unless it held on
  // to one itself. The result is the integer handle that a generated function expects for a
  // callback.
  return reinterpret_cast<std::uintptr_t>(ffi::box_callback<T>(std::move(object)));
}

// A session answer of the sign-in routes and logins.
std::string session_answer(const std::string& token, std::int64_t expires_at = 9'000'000'000) {
  // Written by hand so that the order of the fields is fixed, with the token last. The tests that
  // cut a text inside the token rely on this: what comes before it is complete, and the answer
  // ends in the middle of the value.
  return R"({"expires_at":)" + std::to_string(expires_at) + R"(,"issued_at":1,"pubkey":")" + std::string(64, 'c') +
         R"(","token":")" + token + "\"}";
}

// The refresh token comes before the session token. A text cut inside the refresh token therefore
// does not contain the session token. The refresh token is valid until far in the future, while
// the session's expiry is for the caller to choose.
std::string signed_in_answer(const std::string& refresh, const std::string& token, std::int64_t expires_at) {
  return R"({"expires_at":)" + std::to_string(expires_at) + R"(,"issued_at":1,"pubkey":")" + std::string(64, 'c') +
         R"(","refresh_expires_at":9000000000,"refresh_token":")" + refresh + R"(","role":"principal","token":")" +
         token + "\"}";
}

class SecretWipeOnTheWire : public SecretWipe {
 protected:
  void SetUp() override {
    SecretWipe::SetUp();
    if (IsSkipped()) return;
    // A small disk image with one partition named VESKCFG, in which the stick rows have to find
    // the place for their record. It is made for each test, so a patch cannot affect another one.
    image_ = dir_ / "stick.img";
    kestrin_test::GptLayout layout;
    layout.partitions.push_back({100, 107, u"VESKCFG"});
    kestrin_test::write_gpt_image(image_, layout);
  }

  kestrin_test::ApiPeer peer_;
  testing_support::TempFolder dir_;
  std::filesystem::path image_;
};

// Each family's calls, the refused answers with a body among them. A row's arguments and the peer's script are
// made before the watch starts.
TEST_F(SecretWipeOnTheWire, CredentialsThroughEveryCall) {
  // The tokens differ from one another, so a copy that is found can be traced to one route through
  // the library. The prefixes also tell who issued them, which helps when reading the rows below.
  const std::string api_token = "st-api-5f0c2e9a7b1d4c83a6e2";
  const std::string principal_token = "st-principal-8e41b07c2d95f3a6";
  const std::string login_token = "st-login-3b9e41f0c27b4e58a6f1";
  const std::string code = "80461397";
  const std::string refresh = "rt-refresh-9d3a41f0c27b4e58a6f1";
  const std::string session_token = "st-email-2c7a9e0b5d3f1e84";
  const std::string renewed_token = "st-renewed-71c0e5b9a2d43f68";
  const std::string link_token = "LnK7tS1gNiN4tOkEn8d3a41f0c27b4e58a6f1";
  const std::string key_b64 = "b3Blbi10aGUtdm9pY2Uta2V5LTdkMWYyYzNlNGE1Yg==";
  const std::string root_token = "root-tok-6b2e9f01d7c4a35e";
  const std::string device_token = "st-device-0a9f3c7e5b1d2468";
  const std::string password = "hunter2-rescue-5e1f0a9c3b7d";
  const std::string rescue_password = "Hz-rescue-pw-41c9e07b2d5a";
  const std::string relay_token = "rt-relay-6f2d91c0e7b34a58";
  const Bytes link_raw = agetest::random_bytes(32);
  const std::string link_secret = vesk::kit::base64::encode_url(link_raw);
  const std::string device_pubkey = "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
  const std::string message = "a private message for the owner only: 7d1f2c3e4a5b";
  const std::string nostr_secret = "3f1a86ba1765a9d3e4b6a32af80009510c027b95294c279abd6e595f15b33137";
  const std::string conversation = "c0ffee0b7d2e4f68a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60711";
  const Bytes seed = vesk::kit::crypto::from_hex("5eed00d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f607182938475665748392");
  const std::string seed_hex = vesk::kit::crypto::to_hex(seed);
  const vesk::kit::ffi::Ref<vesk::kit::DeviceKey> host = vesk::kit::DeviceKey::generate();
  // An event signed by the host's key. Its content names the pubkey of 64 c's and the number 1,
  // which are the pubkey and issued_at of the claim and enrolment answers below. Change one of
  // these and the others have to follow, or the proof no longer speaks of that session.
  const std::string host_proof = host->sign_event(
      R"({"content":"vesk-link:)" + std::string(64, 'c') + R"(:1","created_at":1700000000,"kind":27236,"tags":[]})");
  const kestrin::DeviceInfo device{"dev-1", "Ana's phone", "ios"};
  const kestrin::EmailSession session{"ana@example.test", std::string(64, 'c'), refresh, 9'000'000'000, "principal"};
  const vesk::kit::LinkQr qr{vesk::kit::LinkQr::Device{device_pubkey, link_secret, 1700000000, "My phone", "phone"}};
  auto tokens_of = [](const std::string& token) { return boxed<vesk::kit::TokenSource>(
                                                     std::make_shared<kestrin_test::FakeTokens>(token)); };
  // A fresh key for each use, as the call takes over the signer's handle. The rows using it call
  // it in their before step, which keeps the key's creation out of the watch.
  auto signer = [] { return boxed<vesk::kit::NostrSigner>(vesk::kit::DeviceKey::generate()->signer()); };

  void* api = kestrin_ffi_kestrin_core_fn_constructor_kestrinapi_create(kestrin_test::buffer_of(peer_.base()),
                                                                        tokens_of(api_token), &status);
  void* principal = kestrin_ffi_kestrin_core_fn_constructor_principalclient_new(
      kestrin_test::buffer_of(peer_.base()), tokens_of(principal_token), &status);
  void* sign_in = kestrin_ffi_kestrin_core_fn_constructor_emailsignin_new(kestrin_test::buffer_of(peer_.base()), &status);
  void* account = kestrin_ffi_kestrin_core_fn_constructor_emailaccount_new(
      kestrin_test::buffer_of(peer_.base()), boxed<kestrin::SecretStore>(std::make_shared<CarefulStore>()),
      kestrin_test::encoded(device), &status);
  void* link = kestrin_ffi_vesk_client_kit_fn_constructor_linkclient_new(kestrin_test::buffer_of(peer_.base()), &status);
  void* relay = kestrin_ffi_kestrin_core_fn_constructor_rescuerelayclient_new(
      boxed<kestrin::RelaySigner>(std::make_shared<RelayKey>()),
      kestrin_test::encoded(std::optional<std::string>(peer_.base())), &status);
  // Points at port 1 of the loopback address, where no server is expected, for the row in which
  // the connection fails. The approver below has the scripted server, so the two machines need
  // separate folders and objects.
  void* machine = kestrin_ffi_kestrin_core_fn_constructor_devmachine_new(
      kestrin_test::buffer_of(std::string("http://127.0.0.1:1")), tokens_of(principal_token),
      kestrin_test::buffer_of((dir_ / "machine").string()), kestrin_test::buffer_of(std::string("laptop")), &status);
  void* approver = kestrin_ffi_kestrin_core_fn_constructor_devmachine_new(
      kestrin_test::buffer_of(peer_.base()), tokens_of(principal_token),
      kestrin_test::buffer_of((dir_ / "approver").string()), kestrin_test::buffer_of(std::string("desk")), &status);
  expect_ok();

  // A method call takes over the handle it is given: the shell hands it a clone and keeps its own.
  auto api_ = [&] { return kestrin_ffi_kestrin_core_fn_clone_kestrinapi(api, &status); };
  auto principal_ = [&] { return kestrin_ffi_kestrin_core_fn_clone_principalclient(principal, &status); };
  auto sign_in_ = [&] { return kestrin_ffi_kestrin_core_fn_clone_emailsignin(sign_in, &status); };
  auto account_ = [&] { return kestrin_ffi_kestrin_core_fn_clone_emailaccount(account, &status); };
  auto link_ = [&] { return kestrin_ffi_vesk_client_kit_fn_clone_linkclient(link, &status); };
  auto relay_ = [&] { return kestrin_ffi_kestrin_core_fn_clone_rescuerelayclient(relay, &status); };

  // A row's arguments, built in its before step and given away by its call. The vector is replaced
  // as a whole each time, so a row sees just what its own before step put there.
  std::vector<KestrinBuffer> args(4);
  std::uint64_t handle = 0;
  void* object = nullptr;
  KestrinBuffer out{};
  std::int8_t flag = 0;
  // The patch, the record and the sealed text are results of one row that a later row needs as its
  // argument, so the rows around them have to stay in their order.
  std::optional<kestrin::StickPatch> patch;
  Bytes record;
  std::string sealed;
  auto script = [&](std::string_view method, std::string_view path, int answer_status, std::string body) {
    // Builds a before step that scripts one answer. The inner function keeps its own copy of the
    // body, because the parameter is gone by the time the row runs. Method and path are kept as
    // views, so they have to be literals or other text that outlives the rows.
    return [&, method, path, answer_status, body] {
      peer_.script(method, path, answer_status, body);
    };
  };
  auto of = [](std::initializer_list<std::string> texts) {
    std::vector<Bytes> out;
    for (const auto& t : texts) out.push_back(bytes(t));
    return out;
  };
  // For rows whose result needs no closer look: it takes the buffer, which zeroes and frees it,
  // and passes the list of secrets through.
  auto taken = [&](std::vector<Bytes> secrets) {
    take(out);
    return secrets;
  };
  // For rows in which the library must report an error. It checks for the declared failure, frees
  // the error and resets the status, so that the expect_ok after the row finds a clean one. An
  // unexpected code other than 0 is left without reading its buffer.
  auto refused = [&](std::vector<Bytes> secrets) {
    EXPECT_EQ(status.code, 1);
    if (status.code == 1) take(status.error_buffer);
    status = kestrin_test::fresh_status();
    return secrets;
  };
  const std::string refusal = R"({"error":"not here: st-none"})";
  // A text cut inside a token: what is left of the token, and the text up to there.
  const auto cut = [](const std::string& token) { return token.substr(0, token.size() - 4); };
  // A key given as hex: the text and the bytes it spells.
  const auto with_key = [](std::vector<Bytes> secrets, const std::string& key_hex) {
    secrets.push_back(bytes(key_hex));
    // A malformed hex text would have no bytes to look for, so the keys given here have to be
    // valid. The text is what crosses the boundary; the bytes are what the cipher works with.
    secrets.push_back(vesk::kit::crypto::from_hex(key_hex));
    return secrets;
  };
  const auto cut_inside = [&](const std::string& text, const std::string& token) {
    // Keeps the text up to the token and the token without its last four characters. With a token
    // ending in 4e58a6f1 the answer stops after 4e58, inside an open string, so it is not valid
    // JSON.
    return text.substr(0, text.find(token) + cut(token).size());
  };

  const std::vector<Row> rows = {
      // ---- the server API client: a voice key in the body, the token in the header
      {"KestrinApi.voiceLaunch",
       [&] { out = kestrin_ffi_kestrin_core_fn_method_kestrinapi_voicelaunch(api_(), args[0], args[1], args[2], &status); },
       [&] { return taken(of({key_b64, api_token})); },
       [&] {
         peer_.script("POST", "/api/voice-launch", 200, R"({"session":"s-1","transcript":"hello"})");
         args = {kestrin_test::buffer_of(std::string("https://r2.example.test/v")), kestrin_test::buffer_of(key_b64),
                 kestrin_test::buffer_of(std::string("rid-1"))};
       }},
      {"KestrinApi.injectDictation",
       [&] {
         flag = kestrin_ffi_kestrin_core_fn_method_kestrinapi_injectdictation(api_(), args[0], args[1], args[2],
                                                                            args[3], &status);
       },
       [&] {
         // The server answers that the injection did not fail, so the call has to return true. The
         // result is a plain number, with no buffer to take.
         EXPECT_EQ(flag, 1);
         return of({key_b64, api_token});
       },
       [&] {
         peer_.script("POST", "/api/voice-inject", 200, R"({"inject_failed":false})");
         args = {kestrin_test::buffer_of(std::string("s-1")), kestrin_test::buffer_of(std::string("https://r2.example.test/v")),
                 kestrin_test::buffer_of(key_b64), kestrin_test::buffer_of(std::string("rid-2"))};
       }},
      {"KestrinApi.voiceLaunch refused 401",
       [&] { out = kestrin_ffi_kestrin_core_fn_method_kestrinapi_voicelaunch(api_(), args[0], args[1], args[2], &status); },
       [&] { return refused(of({key_b64, api_token})); },
       [&] {
         // The refusal's body holds no secret. The row is about the key and the token of the
         // request, which have to be cleared on the way out through an error too.
         peer_.script("POST", "/api/voice-launch", 401, refusal);
         args = {kestrin_test::buffer_of(std::string("https://r2.example.test/v")), kestrin_test::buffer_of(key_b64),
                 kestrin_test::buffer_of(std::string("rid-3"))};
       }},
      // ---- principals: the token source's token, voice keys, the NIP-98 login
      {"PrincipalClient.me", [&] { out = kestrin_ffi_kestrin_core_fn_method_principalclient_me(principal_(), &status); },
       [&] { return taken(of({principal_token})); },
       script("GET", "/api/principal/me", 200, R"({"npub":"npub1x","name":"Ana"})")},
      {"PrincipalClient.me refused 404",
       [&] { out = kestrin_ffi_kestrin_core_fn_method_principalclient_me(principal_(), &status); },
       [&] { return refused(of({principal_token})); }, script("GET", "/api/principal/me", 404, refusal)},
      {"PrincipalClient.voice_launch",
       [&] {
         out = kestrin_ffi_kestrin_core_fn_method_principalclient_voice_launch(principal_(), args[0], args[1], args[2],
                                                                             &status);
       },
       [&] { return taken(of({key_b64, principal_token})); },
       [&] {
         peer_.script("POST", "/api/principal/voice/launch", 200, R"({"ok":true,"session":"p-1"})");
         args = {kestrin_test::buffer_of(std::string("https://r2.example.test/v")), kestrin_test::buffer_of(key_b64),
                 kestrin_test::buffer_of(std::string("rid-4"))};
       }},
      {"PrincipalClient.voice_inject",
       [&] {
         out = kestrin_ffi_kestrin_core_fn_method_principalclient_voice_inject(principal_(), args[0], args[1], args[2],
                                                                             args[3], &status);
       },
       [&] { return taken(of({key_b64, principal_token})); },
       [&] {
         peer_.script("POST", "/api/principal/voice/inject", 200, R"({"ok":true,"session":"p-1"})");
         args = {kestrin_test::buffer_of(std::string("p-1")), kestrin_test::buffer_of(std::string("https://r2.example.test/v")),
                 kestrin_test::buffer_of(key_b64), kestrin_test::buffer_of(std::string("rid-5"))};
       }},
      {"principal_login",
       [&] { out = kestrin_ffi_kestrin_core_fn_func_principal_login(args[0], handle, args[1], &status); },
       [&] {
         EXPECT_EQ(ffi::decode<vesk::kit::SessionToken>(take(out)).token, login_token);
         return of({login_token});
       },
       [&] {
         peer_.script("POST", "/api/principal/session", 200, session_answer(login_token));
         args = {kestrin_test::buffer_of(peer_.base()), kestrin_test::buffer_of(std::string("VESK"))};
         // The handle is used up by the call, so each login row makes its own signer here and not
         // once for all of them.
         handle = signer();
       }},
      {"principal_login refused 401",
       [&] { out = kestrin_ffi_kestrin_core_fn_func_principal_login(args[0], handle, args[1], &status); },
       [&] { return refused(of({login_token})); },
       [&] {
         // A refusal that nevertheless carries a token. The error path reads the body to find the
         // reason, so the body's text and whatever is parsed from it have to be zeroed there as
         // well.
         peer_.script("POST", "/api/principal/session", 401, R"({"error":"not_a_principal","token":")" + login_token + "\"}");
         args = {kestrin_test::buffer_of(peer_.base()), kestrin_test::buffer_of(std::string("VESK"))};
         handle = signer();
       }},
      {"auth_login",
       [&] { out = kestrin_ffi_vesk_client_kit_fn_func_auth_login(args[0], handle, args[1], args[2], &status); },
       [&] {
         EXPECT_EQ(ffi::decode<vesk::kit::SessionToken>(take(out)).token, login_token);
         return of({login_token});
       },
       [&] {
         peer_.script("POST", "/api/auth/session", 200, session_answer(login_token));
         args = {kestrin_test::buffer_of(peer_.base()), kestrin_test::encoded(std::optional<std::string>()),
                 kestrin_test::encoded(std::optional<std::string>())};
         handle = signer();
       }},
      // ---- e-mail sign-in: the mailed code and link, the refresh token and the session tokens
      {"EmailSignIn.verify_code",
       [&] {
         out = kestrin_ffi_kestrin_core_fn_method_emailsignin_verify_code(sign_in_(), args[0], args[1], args[2], &status);
       },
       [&] {
         EXPECT_EQ(ffi::decode<kestrin::EmailSigned>(take(out)).session.refresh_token, refresh);
         return of({code, refresh, session_token});
       },
       [&] {
         // The session is given an expiry of 2, long past. In this row that has no effect, but the
         // account rows further down use the same answer and need a session that has already run
         // out.
         peer_.script("POST", "/api/signin/email/verify", 200, signed_in_answer(refresh, session_token, 2));
         args = {kestrin_test::buffer_of(std::string("ana@example.test")), kestrin_test::buffer_of(code),
                 kestrin_test::encoded(device)};
       }},
      {"EmailSignIn.verify_code refused 401",
       [&] {
         out = kestrin_ffi_kestrin_core_fn_method_emailsignin_verify_code(sign_in_(), args[0], args[1], args[2], &status);
       },
       [&] { return refused(of({code})); },
       [&] {
         peer_.script("POST", "/api/signin/email/verify", 401, R"({"error":"bad_code"})");
         args = {kestrin_test::buffer_of(std::string("ana@example.test")), kestrin_test::buffer_of(code),
                 kestrin_test::encoded(device)};
       }},
      {"EmailSignIn.verify_link",
       [&] { out = kestrin_ffi_kestrin_core_fn_method_emailsignin_verify_link(sign_in_(), args[0], args[1], &status); },
       [&] { return taken(of({link_token, refresh, session_token})); },
       [&] {
         peer_.script("POST", "/api/signin/email/verify", 200, signed_in_answer(refresh, session_token, 2));
         args = {kestrin_test::buffer_of(link_token), kestrin_test::encoded(device)};
       }},
      {"EmailSignIn.refresh",
       [&] { out = kestrin_ffi_kestrin_core_fn_method_emailsignin_refresh(sign_in_(), args[0], &status); },
       [&] { return taken(of({refresh, renewed_token})); },
       [&] {
         peer_.script("POST", "/api/signin/refresh", 200, session_answer(renewed_token));
         args = {kestrin_test::encoded(session)};
       }},
      {"EmailSignIn.refresh refused 404",
       [&] { out = kestrin_ffi_kestrin_core_fn_method_emailsignin_refresh(sign_in_(), args[0], &status); },
       [&] { return refused(of({refresh})); },
       [&] {
         // The refresh token travels in the body of the request, so a refused refresh has to clear
         // the request's text even though no new token comes back.
         peer_.script("POST", "/api/signin/refresh", 404, refusal);
         args = {kestrin_test::encoded(session)};
       }},
      {"EmailSignIn.sign_out", [&] { kestrin_ffi_kestrin_core_fn_method_emailsignin_sign_out(sign_in_(), args[0], &status); },
       [&] { return of({refresh}); },
       [&] {
         peer_.script("POST", "/api/signin/signout", 200, "{}");
         args = {kestrin_test::encoded(session)};
       }},
      {"EmailAccount.verify_code refused 401",
       [&] { kestrin_ffi_kestrin_core_fn_method_emailaccount_verify_code(account_(), args[0], args[1], &status); },
       [&] { return refused(of({code})); },
       [&] {
         // Runs before the successful sign-in, so the account still has no session. The refused
         // code must not be left behind, and the next row then signs in with the same code.
         peer_.script("POST", "/api/signin/email/verify", 401, R"({"error":"bad_code"})");
         args = {kestrin_test::buffer_of(std::string("ana@example.test")), kestrin_test::buffer_of(code)};
       }},
      {"EmailAccount.verify_code",
       [&] { kestrin_ffi_kestrin_core_fn_method_emailaccount_verify_code(account_(), args[0], args[1], &status); },
       [&] { return of({code, refresh, session_token}); },
       [&] {
         peer_.script("POST", "/api/signin/email/verify", 200, signed_in_answer(refresh, session_token, 2));
         args = {kestrin_test::buffer_of(std::string("ana@example.test")), kestrin_test::buffer_of(code)};
       }},
      {"EmailAccount.verify_link",
       [&] { flag = kestrin_ffi_kestrin_core_fn_method_emailaccount_verify_link(account_(), args[0], &status); },
       [&] {
         // A value of 1 means that the link was recognised and used. A text that is not a sign-in
         // link would yield 0 without reaching the server, and the tokens would not have been in
         // play.
         EXPECT_EQ(flag, 1);
         return of({link_token, refresh, session_token});
       },
       [&] {
         peer_.script("POST", "/api/signin/email/verify", 200, signed_in_answer(refresh, session_token, 2));
         args = {kestrin_test::buffer_of("zizizirirav://signin/" + link_token)};
       }},
      {"EmailAccount.token_source().token() renewing",
       [&] { out = kestrin_ffi_vesk_client_kit_fn_method_tokensource_token(object, &status); },
       [&] {
         EXPECT_EQ(text(take(out)), renewed_token);
         // Three tokens are involved: the account reads its stored session, finds the session
         // token expired, sends the refresh token and receives the renewed one.
         return of({refresh, session_token, renewed_token});
       },
       [&] {
         peer_.script("POST", "/api/signin/refresh", 200, session_answer(renewed_token));
         // Relies on the rows before, which signed the account in with a session that expired at
         // 2, so asking for a token has to renew it. The object is handed to the call directly and
         // not as a clone, which is why no row frees it.
         object = kestrin_ffi_kestrin_core_fn_method_emailaccount_token_source(account_(), &status);
       }},
      // ---- the developer machine: the refresh token that registers the key and approves a device
      {"DevMachine.sync with the port closed",
       [&] {
         // The server cannot be reached, yet the call returns a state and not an error, as taken
         // and the check after the row show. The refresh token has been accepted as an argument by
         // then and has to be cleared although it was not delivered.
         out = kestrin_ffi_kestrin_core_fn_method_devmachine_sync(kestrin_ffi_kestrin_core_fn_clone_devmachine(machine, &status),
                                                                args[0], &status);
       },
       [&] { return taken(of({refresh})); },
       [&] { args = {kestrin_test::encoded(std::optional<std::string>(refresh))}; }},
      {"DevMachine.approve",
       [&] {
         kestrin_ffi_kestrin_core_fn_method_devmachine_approve(kestrin_ffi_kestrin_core_fn_clone_devmachine(approver, &status),
                                                               args[0], args[1], &status);
       },
       [&] { return of({refresh, principal_token}); },
       [&] {
         // The session id in the path is the second argument of the call, so the two have to agree
         // for the script to match the request.
         peer_.script("POST", "/api/principal/ssh/keys/ab-12/approve", 200, "{}");
         args = {kestrin_test::buffer_of(refresh), kestrin_test::buffer_of(std::string("ab-12"))};
       }},
      {"DevMachine.approve refused 404",
       [&] {
         kestrin_ffi_kestrin_core_fn_method_devmachine_approve(kestrin_ffi_kestrin_core_fn_clone_devmachine(approver, &status),
                                                               args[0], args[1], &status);
       },
       [&] { return refused(of({refresh, principal_token})); },
       [&] {
         peer_.script("POST", "/api/principal/ssh/keys/ab-12/approve", 404, refusal);
         args = {kestrin_test::buffer_of(refresh), kestrin_test::buffer_of(std::string("ab-12"))};
       }},
      // ---- device linking: the link secret both ways, the tokens a claim and an enrolment win
      {"LinkClient.claim",
       [&] {
         out = kestrin_ffi_vesk_client_kit_fn_method_linkclient_claim(link_(), handle, args[0], args[1], args[2], args[3],
                                                                      kestrin_test::encoded(std::optional<std::string>()),
                                                                      &status);
       },
       [&] {
         const auto claimed = ffi::decode<vesk::kit::ClaimResult>(take(out));
         // Makes sure that the claim was accepted with its proof. Any other outcome would mean
         // that the device token was not taken over, and its absence from freed memory would say
         // little.
         EXPECT_TRUE(std::holds_alternative<vesk::kit::ClaimResult::Linked>(claimed.value));
         return std::vector<Bytes>{bytes(link_secret), link_raw, bytes(device_token)};
       },
       [&] {
         // The proof is inserted without quotes, as it is a JSON object already. The host's pubkey
         // is that of the key which signed it, and the session's pubkey and issued_at repeat what
         // the proof's content names.
         peer_.script("POST", "/api/auth/link/claim", 200,
                      R"({"expires_at":9,"host":{"pubkey":")" + host->pubkey_hex() + R"("},"host_proof":)" + host_proof +
                          R"(,"issued_at":1,"pubkey":")" + std::string(64, 'c') + R"(","token":")" + device_token + "\"}");
         args = {kestrin_test::buffer_of(link_secret), kestrin_test::encoded(std::optional<std::string>("phone")),
                 kestrin_test::encoded(std::optional<std::string>("phone")),
                 kestrin_test::encoded(std::optional<std::string>("dev-1"))};
         handle = signer();
       }},
      {"LinkClient.claim refused 401",
       [&] {
         out = kestrin_ffi_vesk_client_kit_fn_method_linkclient_claim(link_(), handle, args[0], args[1], args[2], args[3],
                                                                      kestrin_test::encoded(std::optional<std::string>()),
                                                                      &status);
       },
       [&] { return refused(std::vector<Bytes>{bytes(link_secret), link_raw}); },
       [&] {
         peer_.script("POST", "/api/auth/link/claim", 401, refusal);
         args = {kestrin_test::buffer_of(link_secret), kestrin_test::encoded(std::optional<std::string>()),
                 kestrin_test::encoded(std::optional<std::string>()), kestrin_test::encoded(std::optional<std::string>())};
         handle = signer();
       }},
      {"LinkClient.ticket",
       [&] { out = kestrin_ffi_vesk_client_kit_fn_method_linkclient_ticket(link_(), handle, args[0], &status); },
       [&] { return taken(std::vector<Bytes>{bytes(link_secret), link_raw}); },
       [&] {
         // Here the link secret comes from the server, the opposite direction to a claim, so the
         // answer's text and the parsed result are what may hold copies.
         peer_.script("POST", "/api/v1/link/ticket", 200,
                      R"({"exp":1700000000,"host":{"pubkey":")" + host->pubkey_hex() + R"("},"secret":")" + link_secret +
                          "\"}");
         args = {kestrin_test::encoded(std::optional<std::string>())};
         handle = signer();
       }},
      {"LinkClient.approve",
       [&] { kestrin_ffi_vesk_client_kit_fn_method_linkclient_approve(link_(), handle, args[0], &status); },
       [&] { return std::vector<Bytes>{bytes(link_secret), link_raw}; },
       [&] {
         peer_.script("POST", "/api/v1/link/approve", 200, "{}");
         args = {kestrin_test::encoded(qr)};
         handle = signer();
       }},
      {"LinkClient.enrol",
       [&] {
         out = kestrin_ffi_vesk_client_kit_fn_method_linkclient_enrol(link_(), args[0], handle, args[1], args[2], args[3],
                                                                      &status);
       },
       [&] { return taken(of({root_token, device_token})); },
       [&] {
         peer_.script("POST", "/api/auth/link/enrol", 200,
                      R"({"expires_at":9,"host":{"pubkey":")" + host->pubkey_hex() + R"("},"host_proof":)" + host_proof +
                          R"(,"issued_at":1,"pubkey":")" + std::string(64, 'c') + R"(","token":")" + device_token + "\"}");
         args = {kestrin_test::buffer_of(root_token), kestrin_test::encoded(std::optional<std::string>()),
                 kestrin_test::encoded(std::optional<std::string>()), kestrin_test::encoded(std::optional<std::string>())};
         handle = signer();
       }},
      {"LinkClient.devices refused 404",
       [&] { out = kestrin_ffi_vesk_client_kit_fn_method_linkclient_devices(link_(), args[0], 0, &status); },
       [&] { return refused(of({device_token})); },
       [&] {
         peer_.script("GET", "/api/v1/link/devices", 404, refusal);
         args = {kestrin_test::buffer_of(device_token)};
       }},
      {"LinkClient.revoke",
       [&] { kestrin_ffi_vesk_client_kit_fn_method_linkclient_revoke(link_(), args[0], args[1], &status); },
       [&] { return of({device_token}); },
       [&] {
         peer_.script("POST", "/api/v1/link/devices/npub1x/revoke", 200, "{}");
         args = {kestrin_test::buffer_of(device_token), kestrin_test::buffer_of(std::string("npub1x"))};
       }},
      // ---- the rescue relay: its own session token, the rescue system's password both ways
      {"RescueRelayClient.hetzner_rescue",
       [&] { out = kestrin_ffi_kestrin_core_fn_method_rescuerelayclient_hetzner_rescue(relay_(), args[0], &status); },
       [&] { return taken(of({rescue_password, relay_token})); },
       [&] {
         // Two answers for one call: the relay client first signs in for a session of its own and
         // then sends the request with the token it won. Both the token and the password in the
         // second answer are searched for.
         peer_.script("POST", "/api/auth/session", 200, session_answer(relay_token));
         peer_.script("POST", "/api/netrestore/rescue", 200,
                      R"({"host":"192.0.2.7","rescue_password":")" + rescue_password + R"(","user":"root"})");
         args = {kestrin_test::buffer_of(std::string(R"({"kind":27305,"content":"rescue"})"))};
       }},
      {"RescueRelayClient.net_restore_inspect",
       [&] {
         out = kestrin_ffi_kestrin_core_fn_method_rescuerelayclient_net_restore_inspect(relay_(), args[0], 22, args[1],
                                                                                      args[2], &status);
       },
       [&] { return taken(of({password, relay_token})); },
       [&] {
         peer_.script("POST", "/api/netrestore/inspect", 200, R"({"disks":[]})");
         args = {kestrin_test::buffer_of(std::string("192.0.2.7")), kestrin_test::buffer_of(std::string("root")),
                 kestrin_test::buffer_of(password)};
       }},
      {"RescueRelayClient.net_restore_inspect refused 404",
       [&] {
         out = kestrin_ffi_kestrin_core_fn_method_rescuerelayclient_net_restore_inspect(relay_(), args[0], 22, args[1],
                                                                                      args[2], &status);
       },
       [&] { return refused(of({password, relay_token})); },
       [&] {
         peer_.script("POST", "/api/netrestore/inspect", 404, refusal);
         args = {kestrin_test::buffer_of(std::string("192.0.2.7")), kestrin_test::buffer_of(std::string("root")),
                 kestrin_test::buffer_of(password)};
       }},
      {"RescueRelayClient.net_restore_start",
       [&] {
         out = kestrin_ffi_kestrin_core_fn_method_rescuerelayclient_net_restore_start(relay_(), args[0], args[1], args[2],
                                                                                    &status);
       },
       [&] { return taken(of({password, relay_token})); },
       [&] {
         peer_.script("POST", "/api/netrestore/start", 200, R"({"job":{"id":"j-1","state":"running"}})");
         args = {kestrin_test::buffer_of(std::string(R"({"kind":27305})")),
                 kestrin_test::buffer_of(std::string(R"({"kind":27303})")), kestrin_test::buffer_of(password)};
       }},
      {"RescueRelayClient.sign_in",
       [&] { kestrin_ffi_kestrin_core_fn_method_rescuerelayclient_sign_in(relay_(), &status); },
       [&] {
         // Checks the status inside the secrets step, as this call yields no result that would
         // show whether the sign-in worked.
         expect_ok();
         return of({relay_token});
       },
       script("POST", "/api/auth/session", 200, session_answer(relay_token))},
      // ---- a wrong type beside a token: the half-read record goes zeroed
      {"principal_login answered with a wrong type beside the token",
       [&] { out = kestrin_ffi_kestrin_core_fn_func_principal_login(args[0], handle, args[1], &status); },
       [&] { return refused(of({login_token})); },
       [&] {
         // The token is a good string and issued_at is a string where a number belongs. Reading
         // fails after the token may already have been copied into the record, so an abandoned
         // record has to be zeroed like a finished one.
         peer_.script("POST", "/api/principal/session", 200,
                      R"({"token":")" + login_token + R"(","issued_at":"one","expires_at":9,"pubkey":"c"})");
         args = {kestrin_test::buffer_of(peer_.base()), kestrin_test::buffer_of(std::string("VESK"))};
         handle = signer();
       }},
      {"EmailSignIn.verify_code answered with a wrong type beside the refresh token",
       [&] {
         out = kestrin_ffi_kestrin_core_fn_method_emailsignin_verify_code(sign_in_(), args[0], args[1], args[2], &status);
       },
       [&] { return refused(of({code, refresh, session_token})); },
       [&] {
         // The fault lies in refresh_expires_at, among the fields about the refresh token. The
         // next row has it in issued_at, among those of the session token, so the reading is
         // abandoned at different points with different fields filled.
         peer_.script("POST", "/api/signin/email/verify", 200,
                      R"({"expires_at":9,"issued_at":1,"pubkey":"c","refresh_expires_at":"soon","refresh_token":")" +
                          refresh + R"(","token":")" + session_token + "\"}");
         args = {kestrin_test::buffer_of(std::string("ana@example.test")), kestrin_test::buffer_of(code),
                 kestrin_test::encoded(device)};
       }},
      {"EmailSignIn.verify_code answered with a wrong type beside the session token",
       [&] {
         out = kestrin_ffi_kestrin_core_fn_method_emailsignin_verify_code(sign_in_(), args[0], args[1], args[2], &status);
       },
       [&] { return refused(of({code, refresh, session_token})); },
       [&] {
         peer_.script("POST", "/api/signin/email/verify", 200,
                      R"({"expires_at":9,"issued_at":"one","pubkey":"c","refresh_expires_at":9,"refresh_token":")" +
                          refresh + R"(","token":")" + session_token + "\"}");
         args = {kestrin_test::buffer_of(std::string("ana@example.test")), kestrin_test::buffer_of(code),
                 kestrin_test::encoded(device)};
       }},
      {"session_token_parse with a wrong type beside the token",
       [&] { out = kestrin_ffi_vesk_client_kit_fn_func_session_token_parse(args[0], &status); },
       [&] { return refused(of({login_token})); },
       [&] {
         args = {kestrin_test::buffer_of(R"({"token":")" + login_token +
                                         R"(","issued_at":"one","expires_at":9,"pubkey":"c"})")};
       }},
      // ---- a text cut inside a token: the error is composed without a copy of what was read
      {"principal_login answered with a text cut inside the token",
       [&] { out = kestrin_ffi_kestrin_core_fn_func_principal_login(args[0], handle, args[1], &status); },
       [&] { return refused(of({cut(login_token)})); },
       [&] {
         // The token cannot be searched for whole, because the library receives it without its
         // last four characters. The row therefore looks for the part that did arrive.
         peer_.script("POST", "/api/principal/session", 200, cut_inside(session_answer(login_token), login_token));
         args = {kestrin_test::buffer_of(peer_.base()), kestrin_test::buffer_of(std::string("VESK"))};
         handle = signer();
       }},
      {"EmailSignIn.verify_code answered with a text cut inside the refresh token",
       [&] {
         out = kestrin_ffi_kestrin_core_fn_method_emailsignin_verify_code(sign_in_(), args[0], args[1], args[2], &status);
       },
       [&] { return refused(of({code, cut(refresh)})); },
       [&] {
         peer_.script("POST", "/api/signin/email/verify", 200,
                      cut_inside(signed_in_answer(refresh, session_token, 2), refresh));
         args = {kestrin_test::buffer_of(std::string("ana@example.test")), kestrin_test::buffer_of(code),
                 kestrin_test::encoded(device)};
       }},
      {"session_token_parse of a text cut inside the token",
       [&] { out = kestrin_ffi_vesk_client_kit_fn_func_session_token_parse(args[0], &status); },
       [&] { return refused(of({cut(login_token)})); },
       [&] { args = {kestrin_test::buffer_of(cut_inside(session_answer(login_token), login_token))}; }},
      {"email_session_parse of a text cut inside the refresh token",
       [&] { out = kestrin_ffi_kestrin_core_fn_func_email_session_parse(args[0], &status); },
       [&] {
         // This parser answers unreadable text with an empty optional and not with an error, so
         // the status stays 0 and the row does not go through refused.
         EXPECT_FALSE(ffi::decode<std::optional<kestrin::EmailSession>>(take(out)).has_value());
         return of({cut(refresh)});
       },
       [&] {
         args = {kestrin_test::buffer_of(cut_inside(kestrin::principal_email::email_session_json(session), refresh))};
       }},
      // ---- tokens and sessions read and written without a server
      {"session_token_parse", [&] { out = kestrin_ffi_vesk_client_kit_fn_func_session_token_parse(args[0], &status); },
       [&] { return taken(of({login_token})); }, [&] { args = {kestrin_test::buffer_of(session_answer(login_token))}; }},
      {"email_session_json", [&] { out = kestrin_ffi_kestrin_core_fn_func_email_session_json(args[0], &status); },
       [&] { return taken(of({refresh})); }, [&] { args = {kestrin_test::encoded(session)}; }},
      {"email_session_parse", [&] { out = kestrin_ffi_kestrin_core_fn_func_email_session_parse(args[0], &status); },
       [&] { return taken(of({refresh})); },
       [&] { args = {kestrin_test::buffer_of(kestrin::principal_email::email_session_json(session))}; }},
      {"sign_in_link_parse", [&] { out = kestrin_ffi_kestrin_core_fn_func_sign_in_link_parse(args[0], &status); },
       [&] { return taken(of({link_token})); },
       [&] { args = {kestrin_test::buffer_of("zizizirirav://signin/" + link_token)}; }},
      // ---- private messages, both ways
      {"nip44_encrypt", [&] { out = kestrin_ffi_vesk_client_kit_fn_func_nip44_encrypt(args[0], args[1], &status); },
       [&] {
         sealed = text(take(out));
         // The conversation key is passed as hex, so the bytes it spells are added to the list.
         // The encrypted text is not secret and is kept for the next row to open.
         return with_key(of({message}), conversation);
       },
       [&] { args = {kestrin_test::buffer_of(message), kestrin_test::buffer_of(conversation)}; }},
      {"nip44_decrypt", [&] { out = kestrin_ffi_vesk_client_kit_fn_func_nip44_decrypt(args[0], args[1], &status); },
       [&] {
         EXPECT_EQ(text(take(out)), message);
         return with_key(of({message}), conversation);
       },
       [&] { args = {kestrin_test::buffer_of(sealed), kestrin_test::buffer_of(conversation)}; }},
      {"nip04_encrypt",
       [&] { out = kestrin_ffi_vesk_client_kit_fn_func_nip04_encrypt(args[0], args[1], args[2], &status); },
       [&] {
         sealed = text(take(out));
         return with_key(of({message}), nostr_secret);
       },
       [&] {
         // The two nip04 rows use the same secret and the same peer key. The shared key depends on
         // that pair alone, so a message encrypted by this side can also be decrypted by it.
         args = {kestrin_test::buffer_of(message), kestrin_test::buffer_of(nostr_secret),
                 kestrin_test::buffer_of(device_pubkey)};
       }},
      {"nip04_decrypt",
       [&] { out = kestrin_ffi_vesk_client_kit_fn_func_nip04_decrypt(args[0], args[1], args[2], &status); },
       [&] {
         EXPECT_EQ(text(take(out)), message);
         return with_key(of({message}), nostr_secret);
       },
       [&] {
         args = {kestrin_test::buffer_of(sealed), kestrin_test::buffer_of(nostr_secret),
                 kestrin_test::buffer_of(device_pubkey)};
       }},
      // ---- the stick's seed: the record, where it goes, the image's digest and its stream
      {"stick_record", [&] { out = kestrin_ffi_kestrin_core_fn_func_stick_record(args[0], args[1], &status); },
       [&] {
         // Kept for stick_patch_for, which has to find a place for this record in the image. The
         // copy contains the seed, so the end of the test wipes it.
         record = ffi::decode<Bytes>(take(out));
         return std::vector<Bytes>{bytes(seed_hex), seed};
       },
       [&] { args = {kestrin_test::encoded(seed), kestrin_test::buffer_of(std::string(R"({"content":"","kind":27303,"tags":[]})"))}; }},
      {"stick_patch_for", [&] { out = kestrin_ffi_kestrin_core_fn_func_stick_patch_for(args[0], args[1], &status); },
       [&] {
         patch = ffi::decode<std::optional<kestrin::StickPatch>>(take(out));
         // An empty result would mean that no place for the record was found in the image. The two
         // rows after this one then would have no patch to apply.
         EXPECT_TRUE(patch.has_value());
         // From here on the seed is searched for as hex alone, the form in which it stands in the
         // record that these calls are given.
         return std::vector<Bytes>{bytes(seed_hex)};
       },
       [&] { args = {kestrin_test::buffer_of(image_.string()), kestrin_test::encoded(record)}; }},
      {"stick_composed_sha256",
       [&] { out = kestrin_ffi_kestrin_core_fn_func_stick_composed_sha256(args[0], args[1], &status); },
       [&] { return taken(std::vector<Bytes>{bytes(seed_hex)}); },
       [&] { args = {kestrin_test::buffer_of(image_.string()), kestrin_test::encoded(patch)}; }},
      {"PatchedImage.open and read",
       [&] {
         void* stream = kestrin_ffi_kestrin_core_fn_constructor_patchedimage_open(args[0], args[1], &status);
         // Asks for up to 8 MiB (8u << 20 is 8,388,608 bytes) in one read, so that the place where
         // the record goes is covered.
         out = kestrin_ffi_kestrin_core_fn_method_patchedimage_read(
             kestrin_ffi_kestrin_core_fn_clone_patchedimage(stream, &status), 8u << 20, &status);
         kestrin_ffi_kestrin_core_fn_free_patchedimage(stream, &status);
       },
       [&] {
         const Bytes read = ffi::decode<Bytes>(take(out));
         // Proves that the stream really delivered the record in place of the image's own bytes.
         // Reading the bare image would leave no copies either, and the row would pass for the
         // wrong reason.
         EXPECT_NE(std::search(read.begin(), read.end(), seed_hex.begin(), seed_hex.end()), read.end());
         return std::vector<Bytes>{bytes(seed_hex)};
       },
       [&] { args = {kestrin_test::buffer_of(image_.string()), kestrin_test::encoded(patch)}; }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    expect_wiped(row);
    expect_ok();
  }
  // The test's own copy of the seed's record. The handles below are released in no particular
  // order, as the clients do not depend on one another.
  ffi::wipe(record);
  kestrin_ffi_kestrin_core_fn_free_kestrinapi(api, &status);
  kestrin_ffi_kestrin_core_fn_free_principalclient(principal, &status);
  kestrin_ffi_kestrin_core_fn_free_emailsignin(sign_in, &status);
  kestrin_ffi_kestrin_core_fn_free_emailaccount(account, &status);
  kestrin_ffi_vesk_client_kit_fn_free_linkclient(link, &status);
  kestrin_ffi_kestrin_core_fn_free_rescuerelayclient(relay, &status);
  kestrin_ffi_kestrin_core_fn_free_devmachine(machine, &status);
  kestrin_ffi_kestrin_core_fn_free_devmachine(approver, &status);
  expect_ok();
}

// ---- the live streams: a session token in the upgrade request's header (the principal's chat list), a spent
// single-use token in its target (the state socket, the terminal). Each row opens one connection, waits until the
// stream heard its first frame, then stops the stream and waits until its thread let go of the shell's listener
// (the thread's last step). The peer's log, which quotes the tokens, is not read while the watch is on.

// What the shell's listeners heard, and how often the library let go of one.
std::atomic<int> chats_heard{0};
// These counters are raised by callbacks on the library's threads and read by the test's thread,
// hence atomic. They are not reset: this one, like the counters for chats, terminal and wakes,
// belongs to a single row, which can simply wait for a value above 0.
std::atomic<int> state_heard{0};
std::atomic<int> terminal_connected{0};
// Shared by the listeners of the stream rows, so a row notes the count before it starts and waits
// for a higher one. Reaching it is the sign that the stream's thread has let go of its listener.
std::atomic<int> listeners_freed{0};
// Raised by more than one kind of listener and by two tests, so waiting for a value above 0 would
// succeed at once in the later rows. They compare with the count taken in their before step.
std::atomic<int> messages_heard{0};
std::atomic<int> wakes_heard{0};

// A listener's slots: one that releases the buffer it is handed and counts it in `heard`, one that takes a failure
// code and does nothing, and the free entry, which counts.
template <std::atomic<int>& heard>
void count_buffer(uint64_t, KestrinBuffer b, void*, KestrinCallStatus*) {
  // Freed before the count goes up. The count releases the waiting test, which may then look at
  // the live blocks, and the buffer should be gone by that time.
  ffi::free_buffer(b);
  ++heard;
}
// Listeners differ in the type of the code they are told, int32_t for some and uint16_t for
// others, so the empty slot is made for whichever type the table asks for.
template <typename Code>
void ignore_code(uint64_t, Code, void*, KestrinCallStatus*) {}
void count_freed(uint64_t) { ++listeners_freed; }

// The tables have static storage, so the pointer given to the library stays valid for as long as
// its threads may use it.
const KestrinCallbackTable_kestrin_core_PrincipalChatsWatcher kChatsWatcher{count_buffer<chats_heard>,
                                                                            ignore_code<int32_t>, count_freed};

// The first slot releases its frame without counting it. The row scripts a frame of type hb, and
// it is the second slot, which carries no data, that tells the test it arrived.
const KestrinCallbackTable_kestrin_core_StateListener kStateListener{
    [](uint64_t, KestrinBuffer frame, void*, KestrinCallStatus*) { ffi::free_buffer(frame); },
    [](uint64_t, void*, KestrinCallStatus*) { ++state_heard; },
    count_freed,
};

const KestrinCallbackTable_kestrin_core_TerminalListener kTerminalListener{
    [](uint64_t, KestrinBuffer screen, void*, KestrinCallStatus*) { ffi::free_buffer(screen); },
    [](uint64_t, int8_t connected, void*, KestrinCallStatus*) {
      // The slot reports both the gain and the loss of the connection. Counting just the first
      // keeps a failed attempt from passing for an open terminal.
      if (connected != 0) ++terminal_connected;
    },
    [](uint64_t, KestrinBuffer kind, KestrinBuffer json, void*, KestrinCallStatus*) {
      ffi::free_buffer(kind);
      ffi::free_buffer(json);
    },
    count_freed,
};

const KestrinCallbackTable_kestrin_core_PrincipalMessagesWatcher kMessagesWatcher{count_buffer<messages_heard>,
                                                                                  ignore_code<int32_t>, count_freed};
// Counts into the same variable as the table above, since the rows that use them do the same
// thing: they wait for one message more than before.
const KestrinCallbackTable_kestrin_core_ChatListener kChatListener{count_buffer<messages_heard>, ignore_code<uint16_t>,
                                                                   count_freed};
const KestrinCallbackTable_kestrin_core_PushLiveListener kPushListener{count_buffer<wakes_heard>, ignore_code<uint16_t>,
                                                                       count_freed};

// An event stream's answer: its head and one event, then left open.
std::vector<kestrin_test::ScriptedAnswer> open_stream(const std::string& event) {
  // The connection is not closed after the event, so the stream is still running while the row
  // counts the live blocks. An answer that ended would let the client close and clean up first.
  // The blank line at the end completes the event.
  return {kestrin_test::ScriptedAnswer::left_open(200, "data: " + event + "\n\n", {{"content-type", "text/event-stream"}})};
}

TEST_F(SecretWipeOnTheWire, TokensOfTheLiveStreams) {
  // The tables have to be registered before a stream starts. The rows pass plain numbers such as
  // 41 as listener handles, with no object behind them; the library finds the functions through
  // these tables, and they ignore the number.
  kestrin_ffi_kestrin_core_fn_init_callback_principalchatswatcher(&kChatsWatcher);
  kestrin_ffi_kestrin_core_fn_init_callback_statelistener(&kStateListener);
  kestrin_ffi_kestrin_core_fn_init_callback_terminallistener(&kTerminalListener);
  kestrin_ffi_kestrin_core_fn_init_callback_principalmessageswatcher(&kMessagesWatcher);
  kestrin_ffi_kestrin_core_fn_init_callback_chatlistener(&kChatListener);
  kestrin_ffi_kestrin_core_fn_init_callback_pushlivelistener(&kPushListener);
  const std::string api_token = "st-api-live-0c2e9a7b1d4c83a6e2";
  const std::string principal_token = "st-principal-live-41b07c2d95f3";
  const std::string state_token = "st-state-once-9e0b5d3f1e84a2c7";
  const std::string terminal_token = "st-term-once-7b4e58a6f1c0e5b9";
  // Counted while each connection is open: no live block made since the call began holds its token.
  const auto principal_token_forms = kestrin_test::forms_of(bytes(principal_token));
  // Made here, before a watch is on, because the search forms contain the token themselves.
  // Created during a call, they would be live blocks holding the very value that is being counted.
  const auto api_token_forms = kestrin_test::forms_of(bytes(api_token));
  const auto state_token_forms = kestrin_test::forms_of(bytes(state_token));
  const auto terminal_token_forms = kestrin_test::forms_of(bytes(terminal_token));
  const auto tokens_of = [](const std::string& token) {
    return boxed<vesk::kit::TokenSource>(std::make_shared<kestrin_test::FakeTokens>(token));
  };
  void* api = kestrin_ffi_kestrin_core_fn_constructor_kestrinapi_create(kestrin_test::buffer_of(peer_.base()),
                                                                        tokens_of(api_token), &status);
  void* principal = kestrin_ffi_kestrin_core_fn_constructor_principalclient_new(
      kestrin_test::buffer_of(peer_.base()), tokens_of(principal_token), &status);
  expect_ok();
  int freed_before = 0;
  int heard_before = 0;
  // Stops an object through a clone (a method call consumes its receiver), frees it, and waits until its thread
  // let go of the shell's listener.
  const auto stop_and_end = [&](void (*stop)(void*, KestrinCallStatus*), void* (*clone)(void*, KestrinCallStatus*),
                                void (*free_object)(void*, KestrinCallStatus*), void* object) {
    // The stop uses up a clone, so the original handle remains to be freed on the next line. Both
    // happen before the wait, as the thread gives up its listener only after it has been told to
    // stop.
    stop(clone(object, &status), &status);
    free_object(object, &status);
    // Waits inside the watch. Whatever the stream's thread frees while it ends is then included in
    // the search, and the next row does not start with an old thread still at work.
    EXPECT_TRUE(kestrin_test::eventually([&] { return listeners_freed > freed_before; }));
  };
  const auto fresh_peer = [&] {
    peer_.reset();
    // Taken in the before step, when the previous stream has already released its listener. The
    // rise that stop_and_end waits for can then come only from the stream of this row.
    freed_before = listeners_freed;
  };
  const auto hello = [](std::string frame) {
    return std::vector<kestrin_test::SocketPlay>{kestrin_test::SocketPlay{0, {kestrin_test::SocketFrame::text(std::move(frame))}}};
  };

  const std::vector<Row> rows = {
      {"PrincipalClient.chat_list",
       [&] {
         void* watch = kestrin_ffi_kestrin_core_fn_method_principalclient_chat_list(
             kestrin_ffi_kestrin_core_fn_clone_principalclient(principal, &status), 41, &status);
         EXPECT_TRUE(kestrin_test::eventually([] { return chats_heard > 0; }));
         // Counted while the connection is open and after the first frame was heard, so the
         // upgrade request with its token has been sent. A stream can stay open for a long time,
         // and a copy kept during it would not show up among the freed blocks.
         EXPECT_EQ(live_holding(principal_token_forms), 0u);
         stop_and_end(kestrin_ffi_kestrin_core_fn_method_principalwatch_stop,
                      kestrin_ffi_kestrin_core_fn_clone_principalwatch, kestrin_ffi_kestrin_core_fn_free_principalwatch,
                      watch);
       },
       [&] { return std::vector<Bytes>{bytes(principal_token)}; },
       [&] {
         fresh_peer();
         peer_.script_socket("/api/principal/state/ws", hello(R"({"sessions":[],"type":"state"})"));
       }},
      {"StateStream.start",
       [&] {
         void* stream = kestrin_ffi_kestrin_core_fn_constructor_statestream_start(
             kestrin_ffi_kestrin_core_fn_clone_kestrinapi(api, &status), 42, &status);
         EXPECT_TRUE(kestrin_test::eventually([] { return state_heard > 0; }));
         // Two tokens are spent at this point: the API token that asked for the single-use token,
         // and the single-use token that opened the socket. Neither is needed once the stream is
         // running.
         EXPECT_EQ(live_holding(state_token_forms) + live_holding(api_token_forms), 0u);
         stop_and_end(kestrin_ffi_kestrin_core_fn_method_statestream_stop,
                      kestrin_ffi_kestrin_core_fn_clone_statestream, kestrin_ffi_kestrin_core_fn_free_statestream,
                      stream);
       },
       [&] { return std::vector<Bytes>{bytes(state_token), bytes(api_token)}; },
       [&] {
         fresh_peer();
         // The stream first fetches this token with an ordinary request and then uses it in the
         // target of the socket, so a row of this kind needs both an answer and a socket in the
         // script.
         peer_.script("POST", "/api/state-token", 200, R"({"token":")" + state_token + "\"}");
         peer_.script_socket("/api/state/ws", hello(R"({"type":"hb"})"));
       }},
      {"TerminalSession.start",
       [&] {
         void* terminal = kestrin_ffi_kestrin_core_fn_constructor_terminalsession_create(
             kestrin_ffi_kestrin_core_fn_clone_kestrinapi(api, &status), kestrin_test::buffer_of(std::string("s-1")),
             &status);
         // Unlike the other streams the terminal is created first and started by a second call.
         // Starting uses up a clone, and the original is kept for stop_and_end.
         kestrin_ffi_kestrin_core_fn_method_terminalsession_start(
             kestrin_ffi_kestrin_core_fn_clone_terminalsession(terminal, &status), 43, &status);
         EXPECT_TRUE(kestrin_test::eventually([] { return terminal_connected > 0; }));
         EXPECT_EQ(live_holding(terminal_token_forms) + live_holding(api_token_forms), 0u);
         stop_and_end(kestrin_ffi_kestrin_core_fn_method_terminalsession_stop,
                      kestrin_ffi_kestrin_core_fn_clone_terminalsession,
                      kestrin_ffi_kestrin_core_fn_free_terminalsession, terminal);
       },
       [&] { return std::vector<Bytes>{bytes(terminal_token), bytes(api_token)}; },
       [&] {
         fresh_peer();
         peer_.script("POST", "/api/terminal-token", 200, R"({"snapshot":"snap","token":")" + terminal_token + "\"}");
         peer_.script_socket("/api/terminal/ws", hello(R"({"type":"hb"})"));
       }},
      // ---- the event streams: the token header, spent once the answer's head arrived
      {"PrincipalClient.chat_messages",
       [&] {
         void* watch = kestrin_ffi_kestrin_core_fn_method_principalclient_chat_messages(
             kestrin_ffi_kestrin_core_fn_clone_principalclient(principal, &status),
             kestrin_test::buffer_of(std::string("s-1")), kestrin_test::encoded(std::optional<std::int64_t>()), 44,
             &status);
         // Compares with the count noted before the call, because an earlier row or test may
         // already have raised it.
         EXPECT_TRUE(kestrin_test::eventually([&] { return messages_heard > heard_before; }));
         EXPECT_EQ(live_holding(principal_token_forms), 0u);
         stop_and_end(kestrin_ffi_kestrin_core_fn_method_principalwatch_stop,
                      kestrin_ffi_kestrin_core_fn_clone_principalwatch, kestrin_ffi_kestrin_core_fn_free_principalwatch,
                      watch);
       },
       [&] { return std::vector<Bytes>{bytes(principal_token)}; },
       [&] {
         fresh_peer();
         heard_before = messages_heard;
         peer_.script("GET", "/api/principal/chat/stream",
                      open_stream(R"({"id":"m-1","direction":"from_session","text":"hello","created_at":1700000200})"));
       }},
      {"ChatStream.start",
       [&] {
         void* stream = kestrin_ffi_kestrin_core_fn_constructor_chatstream_start(
             kestrin_ffi_kestrin_core_fn_clone_kestrinapi(api, &status), kestrin_test::buffer_of(std::string("s-1")),
             kestrin_test::encoded(std::optional<std::int64_t>()), kestrin_test::encoded(std::optional<std::int64_t>()),
             45, 0, &status);
         EXPECT_TRUE(kestrin_test::eventually([&] { return messages_heard > heard_before; }));
         EXPECT_EQ(live_holding(api_token_forms), 0u);
         stop_and_end(kestrin_ffi_kestrin_core_fn_method_chatstream_stop, kestrin_ffi_kestrin_core_fn_clone_chatstream,
                      kestrin_ffi_kestrin_core_fn_free_chatstream, stream);
       },
       [&] { return std::vector<Bytes>{bytes(api_token)}; },
       [&] {
         fresh_peer();
         // The row before this one has raised the same counter, so the starting point has to be
         // noted again.
         heard_before = messages_heard;
         peer_.script("GET", "/api/session-chat-stream",
                      open_stream(R"({"id":"m-2","direction":"in","text":"hi","created_at":1700000300})"));
       }},
      {"PushLive.start",
       [&] {
         void* push = kestrin_ffi_kestrin_core_fn_constructor_pushlive_start(
             kestrin_ffi_kestrin_core_fn_clone_kestrinapi(api, &status), 46, &status);
         EXPECT_TRUE(kestrin_test::eventually([] { return wakes_heard > 0; }));
         EXPECT_EQ(live_holding(api_token_forms), 0u);
         stop_and_end(kestrin_ffi_kestrin_core_fn_method_pushlive_stop, kestrin_ffi_kestrin_core_fn_clone_pushlive,
                      kestrin_ffi_kestrin_core_fn_free_pushlive, push);
       },
       [&] { return std::vector<Bytes>{bytes(api_token)}; },
       [&] {
         fresh_peer();
         peer_.script("GET", "/api/native-push/live", open_stream(R"({"type":"gate","m":"m-1"})"));
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    expect_wiped(row);
    expect_ok();
  }
  kestrin_ffi_kestrin_core_fn_free_kestrinapi(api, &status);
  kestrin_ffi_kestrin_core_fn_free_principalclient(principal, &status);
  expect_ok();
}

// ---- a server that offers HTTP/2 in ALPN, as most HTTPS front ends do: every way a secret leaves, a header (a
// token source's token, twice on one connection, then on a new one once the server ended it), a body (a refresh
// token, a mailed code) and a stream (a chat's messages), leaves no copy in a freed block, and once the call is
// done (the connection still cached) none in a live one. Every request went as HTTP/1.1.

class SecretWipeOverHttp2 : public SecretWipe {
 protected:
  static void SetUpTestSuite() {
    pki_ = new kestrin_test::TestPki();
    pki_->make_authority("h2-ca");
    const auto [cert, key] = pki_->make_server("h2", "h2-ca", "IP:127.0.0.1");
    // The authority was made a moment ago, so the library does not know it yet. It has to be
    // trusted before the first connection, or the TLS handshake would fail and no request would be
    // sent.
    vesk::kit::trusted_roots::add_for_tests(pki_->certificate("h2-ca"));
    peer_ = new kestrin_test::ApiPeer(kestrin_test::ApiPeer::Tls{cert, key});
  }
  static void TearDownTestSuite() {
    // Taken down in the reverse order of setting up: the server was built from a certificate and
    // key that came out of pki_.
    delete peer_;
    delete pki_;
    peer_ = nullptr;
    pki_ = nullptr;
  }
  static inline kestrin_test::TestPki* pki_ = nullptr;
  static inline kestrin_test::ApiPeer* peer_ = nullptr;
};

TEST_F(SecretWipeOverHttp2, HeadersBodiesAndStreams) {
  kestrin_ffi_kestrin_core_fn_init_callback_principalmessageswatcher(&kMessagesWatcher);
  const std::string principal_token = "st-principal-h2-9c41b07c2d95f3a6e2";
  const std::string refresh = "rt-refresh-h2-4e58a6f19d3a41f0c27b";
  const std::string renewed_token = "st-renewed-h2-3f6871c0e5b9a2d4";
  const std::string code = "52718046";
  const std::string session_token = "st-email-h2-1e842c7a9e0b5d3f";
  const kestrin::DeviceInfo device{"dev-1", "Ana's phone", "ios"};
  const kestrin::EmailSession session{"ana@example.test", std::string(64, 'c'), refresh, 9'000'000'000, "principal"};
  const std::string base = peer_->base();
  void* principal = kestrin_ffi_kestrin_core_fn_constructor_principalclient_new(
      kestrin_test::buffer_of(base),
      boxed<vesk::kit::TokenSource>(std::make_shared<kestrin_test::FakeTokens>(principal_token)), &status);
  void* sign_in = kestrin_ffi_kestrin_core_fn_constructor_emailsignin_new(kestrin_test::buffer_of(base), &status);
  expect_ok();
  auto principal_ = [&] { return kestrin_ffi_kestrin_core_fn_clone_principalclient(principal, &status); };
  auto sign_in_ = [&] { return kestrin_ffi_kestrin_core_fn_clone_emailsignin(sign_in, &status); };
  // Takes its result while the watch is still on. The answer holds just a name and a public key,
  // so the unwiped copy that take returns does not matter here.
  auto me = [&] { take(kestrin_ffi_kestrin_core_fn_method_principalclient_me(principal_(), &status)); };
  auto of = [](std::initializer_list<std::string> texts) {
    std::vector<Bytes> out;
    for (const auto& t : texts) out.push_back(bytes(t));
    return out;
  };
  // Counted once the call is done (its results taken, its connection still cached), or while a stream is open.
  std::map<std::string, std::vector<kestrin_test::SecretForm>, std::less<>> forms;
  // The forms are prepared outside the watch, since they hold the secrets themselves. The map's
  // keys do too, and live_holding leaves them out because it counts blocks made during the row's
  // call.
  for (const auto& secret : {principal_token, refresh, renewed_token, code, session_token}) {
    forms[secret] = kestrin_test::forms_of(bytes(secret));
  }
  // Takes views and looks them up as views, which the map's transparent comparison allows. A
  // lookup through a std::string would create a block holding the secret in the middle of the
  // count.
  auto none_live = [&](std::initializer_list<std::string_view> secrets) {
    std::size_t i = 0;
    for (const auto secret : secrets) {
      // Named by its place: a failure's message is kept, and would be a live block holding it.
      EXPECT_EQ(live_holding(forms.find(secret)->second), 0u) << "live blocks hold secret " << i++;
    }
  };
  std::vector<KestrinBuffer> args(3);
  KestrinBuffer out{};
  int freed_before = 0;
  int heard_before = 0;

  const std::vector<Row> rows = {
      {"PrincipalClient.me twice on one connection",
       [&] {
         // These are the first two requests the server sees in this test. The check at the end
         // compares their client ports to show that the second one reused the connection.
         me();
         me();
         none_live({principal_token});
       },
       [&] { return of({principal_token}); },
       [&] { peer_->script("GET", "/api/principal/me", 200, R"({"npub":"npub1x","name":"Ana"})"); }},
      {"PrincipalClient.me once the server ended the connection",
       [&] {
         // The client still has the old connection cached and finds out that it is gone when it
         // sends again. The retry must not leave the request with its token behind. The answer
         // scripted by the row above still applies, so this row has no before step.
         peer_->end_connections();
         me();
         none_live({principal_token});
       },
       [&] { return of({principal_token}); }},
      {"EmailSignIn.refresh",
       [&] {
         out = kestrin_ffi_kestrin_core_fn_method_emailsignin_refresh(sign_in_(), args[0], &status);
         none_live({refresh});  // (the renewed token is the result's)
       },
       [&] {
         EXPECT_EQ(ffi::decode<vesk::kit::SessionToken>(take(out)).token, renewed_token);
         return of({refresh, renewed_token});
       },
       [&] {
         peer_->script("POST", "/api/signin/refresh", 200, session_answer(renewed_token));
         args = {kestrin_test::encoded(session)};
       }},
      {"EmailSignIn.verify_code",
       [&] {
         out = kestrin_ffi_kestrin_core_fn_method_emailsignin_verify_code(sign_in_(), args[0], args[1], args[2], &status);
         none_live({code});  // (the tokens are the result's)
       },
       [&] {
         EXPECT_EQ(ffi::decode<kestrin::EmailSigned>(take(out)).session.refresh_token, refresh);
         return of({code, refresh, session_token});
       },
       [&] {
         peer_->script("POST", "/api/signin/email/verify", 200, signed_in_answer(refresh, session_token, 2));
         args = {kestrin_test::buffer_of(std::string("ana@example.test")), kestrin_test::buffer_of(code),
                 kestrin_test::encoded(device)};
       }},
      {"PrincipalClient.chat_messages",
       [&] {
         void* watch = kestrin_ffi_kestrin_core_fn_method_principalclient_chat_messages(
             principal_(), kestrin_test::buffer_of(std::string("s-1")),
             kestrin_test::encoded(std::optional<std::int64_t>()), 44, &status);
         EXPECT_TRUE(kestrin_test::eventually([&] { return messages_heard > heard_before; }));
         // While the stream is open one block holds the token, in any form: libcurl's 64 KiB upload buffer, the
         // request as sent over TLS (kept for a resend that OpenSSL may ask for), beyond reach until the transfer
         // ends and zeroed then. The library's own copies (the header's value, then its line) are zeroed by now.
         EXPECT_EQ(live_holding(forms.find(principal_token)->second), 1u);
         kestrin_ffi_kestrin_core_fn_method_principalwatch_stop(
             kestrin_ffi_kestrin_core_fn_clone_principalwatch(watch, &status), &status);
         kestrin_ffi_kestrin_core_fn_free_principalwatch(watch, &status);
         // The count that follows has to wait for this. The upload buffer is zeroed when the
         // transfer ends, which happens on the stream's thread, and the listener is released as
         // that thread's last step.
         EXPECT_TRUE(kestrin_test::eventually([&] { return listeners_freed > freed_before; }));
         none_live({principal_token});
       },
       [&] { return of({principal_token}); },
       [&] {
         freed_before = listeners_freed;
         heard_before = messages_heard;
         peer_->script("GET", "/api/principal/chat/stream",
                       open_stream(R"({"id":"m-1","direction":"from_session","text":"hello","created_at":1700000200})"));
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    expect_wiped(row);
    expect_ok();
  }
  kestrin_ffi_kestrin_core_fn_free_principalclient(principal, &status);
  kestrin_ffi_kestrin_core_fn_free_emailsignin(sign_in, &status);
  expect_ok();

  // Read after the rows, when no watch is on, as the log contains copies of the tokens.
  const auto requests = peer_->requests();
  // Two requests from the first row and one from each of the other four. The lines below index the
  // first three, so a shorter log must end the test here.
  ASSERT_GE(requests.size(), 6u);
  // The server offers HTTP/2 as well, so this shows that the client did not take up the offer. The
  // expectations about live and freed blocks above were thus made for HTTP/1.1.
  for (const auto& request : requests) EXPECT_EQ(request.http_version, "1.1") << request.method << " " << request.target;
  EXPECT_EQ(requests[0].client_port, requests[1].client_port);  // the first two, on one connection
  EXPECT_NE(requests[1].client_port, requests[2].client_port);  // a new one, the first ended
}

// ---- the developer terminal: the device's key on its way into the SSH sign-in, against the tests' two real sshd,
// and against a gateway port nothing listens on (the key is made ready before the connection is tried)

class SecretWipeInTheTerminal : public SecretWipe {
 protected:
  static void SetUpTestSuite() { peers_ = new kestrin_test::SshPeers(); }
  static void TearDownTestSuite() {
    delete peers_;
    peers_ = nullptr;
  }

  // A developer machine in `dir` whose key the server approved, with a certificate from the peers' CA for a
  // gateway at `port`.
  void* approved_machine(const std::filesystem::path& dir, int port) {
    // Registration takes two rounds. In this first one the server says "pending", and the sync
    // creates the key pair in the folder, which is needed before a certificate can be made.
    peer_.script("POST", "/api/principal/ssh/key", 200, R"({"session_id":"ab","status":"pending"})");
    void* machine = kestrin_ffi_kestrin_core_fn_constructor_devmachine_new(
        kestrin_test::buffer_of(peer_.base()), boxed<vesk::kit::TokenSource>(std::make_shared<kestrin_test::FakeTokens>()),
        kestrin_test::buffer_of(dir.string()), kestrin_test::buffer_of(std::string("laptop")), &status);
    EXPECT_TRUE(std::holds_alternative<kestrin::DevMachineState::Pending>(sync(machine).value));
    vesk::kit::json::Value gateway = vesk::kit::json::Value::object();
    gateway.set("host", "127.0.0.1");
    // The port decides where the terminal will try to connect. The caller passes that of the real
    // sshd or that of a socket which does not listen; the certificate is valid in both cases, so
    // the key is made ready either way.
    gateway.set("port", port);
    gateway.set("user", kestrin_test::SshPeers::user());
    vesk::kit::json::Value answer = vesk::kit::json::Value::object();
    // Signs the public key that the first sync wrote to the folder, so this line cannot move above
    // it.
    answer.set("certificate", peers_->certify(dir / "id_ed25519.pub"));
    answer.set("principal", "env-7");
    answer.set("gateway", gateway);
    answer.set("mosh_ports", "60000:60010");
    answer.set("valid_before", "2099-01-01T00:00:00Z");
    answer.set("user", kestrin_test::SshPeers::user());
    // Now the server reports the key as approved, and the certificate request that follows gets
    // the answer composed above. The second sync then has to end in the Ready state, without which
    // no terminal could be opened.
    peer_.script("POST", "/api/principal/ssh/key", 200, R"({"session_id":"ab","status":"approved"})");
    peer_.script("POST", "/api/principal/ssh/certificate", 200, vesk::kit::json::dump(answer));
    EXPECT_TRUE(std::holds_alternative<kestrin::DevMachineState::Ready>(sync(machine).value));
    return machine;
  }

  // Takes the state out of one round with the server. The refresh token is a dummy of one letter;
  // it is not searched for, as these calls run before the watch starts.
  kestrin::DevMachineState sync(void* machine) {
    return ffi::decode<kestrin::DevMachineState>(take(kestrin_ffi_kestrin_core_fn_method_devmachine_sync(
        kestrin_ffi_kestrin_core_fn_clone_devmachine(machine, &status),
        kestrin_test::encoded(std::optional<std::string>("r")), &status)));
  }

  static inline kestrin_test::SshPeers* peers_ = nullptr;
  kestrin_test::ApiPeer peer_;
};

// The terminal opens through the gateway and is stopped, or finds no gateway: either way, once its threads have
// ended, no freed block holds the seed or the key file's text in any form.
TEST_F(SecretWipeInTheTerminal, TheDeviceKeyOnItsWayIntoTheSignIn) {
  const kestrin_test::LoopbackSocket closed = kestrin_test::loopback_socket(0);  // bound, never listening
  struct Gateway {
    std::string name;
    int port;
    // The message with which the terminal is expected to close by itself. Empty means that it
    // opens and stays open until the test stops it, and that it then ends without a message.
    std::optional<std::string> closed_with;
  };
  const Gateway gateways[] = {
      {"DevMachine.open_terminal through the gateway", peers_->port(), std::nullopt},
      {"DevMachine.open_terminal to a closed port", closed.port, std::string(kestrin::dev_terminal::kNoGateway)},
  };
  for (const Gateway& gateway : gateways) {
    SCOPED_TRACE(gateway.name);
    testing_support::TempFolder dir;
    // Each gateway gets its own folder and machine, so the two runs have different keys. The
    // registration is finished before the watch starts, and what is examined is the reading of the
    // key for the sign-in.
    void* machine = approved_machine(dir.path(), gateway.port);
    void* pane = kestrin_ffi_kestrin_core_fn_constructor_vtpane_new(80, 24, &status);
    expect_ok();
    // The test keeps its own share of the listener, so it can still ask what was heard after the
    // library has released its share.
    auto ear = std::make_shared<kestrin_test::TerminalEar>();
    expect_wiped({gateway.name,
                  [&] {
                    void* terminal = kestrin_ffi_kestrin_core_fn_method_devmachine_open_terminal(
                        kestrin_ffi_kestrin_core_fn_clone_devmachine(machine, &status),
                        kestrin_ffi_kestrin_core_fn_clone_vtpane(pane, &status),
                        boxed<kestrin::DevTerminalListener>(ear), &status);
                    // Stopped once open, or heard to close first (a stop while it connects ends it without a word).
                    if (gateway.closed_with) {
                      // Waits for the terminal to give up by itself. Stopping it while it was
                      // still connecting would end it without a message, and the closed port would
                      // not have been reached for certain.
                      EXPECT_EQ(ear->closed(), gateway.closed_with);
                    } else {
                      EXPECT_TRUE(ear->opened());
                    }
                    kestrin_ffi_kestrin_core_fn_method_devterminal_stop(
                        kestrin_ffi_kestrin_core_fn_clone_devterminal(terminal, &status), &status);
                    kestrin_ffi_kestrin_core_fn_free_devterminal(terminal, &status);
                    // Asked again after the stop: an opened terminal has to end without a reason,
                    // and the one that found no gateway must still report the reason it gave
                    // before.
                    EXPECT_EQ(ear->closed(), gateway.closed_with);
                    // Ends the call only when the terminal's threads are gone, so that what they
                    // free last is still under the watch. The name has 15 characters, the most
                    // that Linux keeps of a thread's name, so it has to be given in this cut form.
                    EXPECT_TRUE(kestrin_test::eventually(
                        [] { return kestrin_test::threads_named("vesk-dev-termin") == 0; }));
                  },
                  [&] { return key_file_secrets(dir.path()); }});
    expect_ok();
    // The pane and the machine outlive the watch, since the library was given clones of both. They
    // are freed here, before the folder of this round is removed.
    kestrin_ffi_kestrin_core_fn_free_vtpane(pane, &status);
    kestrin_ffi_kestrin_core_fn_free_devmachine(machine, &status);
    expect_ok();
  }
  ::close(closed.fd);
}

}  // namespace
