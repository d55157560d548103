// The age exports called the way a shell calls them: buffers in, a registered PivEcdh table for the card.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "tests/kit/age/age_files.h"
#include "tests/support/ffi_support.h"
#include "kit/kit_error.h"

using namespace kestrin_test;
using agetest::Bytes;
using vesk::kit::KitError;

namespace {

// The shell's card: handle 1 answers from the software slot, 2 fails with a text, 3 raises a KitError,
// 4 returns 33 bytes.
agetest::SoftSlot* card = nullptr;
std::atomic<int> releases{0};

// Plays the shell's side of the callback. Success writes only the result; a failure writes only
// the status, with code 1 for an encoded KitError and code 2 for a plain text. The handle selects
// the behavior, so one registered table serves all the cases.
void shell_ecdh(uint64_t handle, KestrinBuffer point, KestrinBuffer* result, KestrinCallStatus* status) {
  const auto received = decoded<Bytes>(point);
  switch (handle) {
    case 1: *result = encoded(card->ecdh(received)); return;
    case 2: status->code = 2; status->error_buffer = buffer_of(std::string("card removed")); return;
    case 3: status->code = 1; status->error_buffer = encoded(KitError{KitError::Crypto{"PIN blocked"}}); return;
    case 4: *result = encoded(Bytes(33, 1)); return;
  }
}
void shell_release(uint64_t) { ++releases; }
const KestrinCallbackTable_vesk_client_kit_PivEcdh kCard{shell_ecdh, shell_release};

}  // namespace

TEST(AgeExports, PivDecryptThroughTheShellsCard) {
  // The table is registered by address before the first decrypt call; kCard has static storage and
  // so stays valid for the whole run.
  kestrin_ffi_vesk_client_kit_fn_init_callback_pivecdh(&kCard);
  agetest::TempDir dir;
  agetest::SoftSlot mine;
  agetest::SoftSlot other;
  // shell_ecdh reaches the slot through this global, so it must be set before handle 1 is used. It
  // is cleared at the end because mine is a local.
  card = &mine;
  const Bytes plaintext = agetest::random_bytes(1000);
  const Bytes for_me = agetest::encode(dir, plaintext, agetest::piv_for(mine));
  const Bytes for_other = agetest::encode(dir, plaintext, agetest::piv_for(other));
  // Passes the public point of mine for every file, so for_other is a file whose recipient does
  // not match the card presented.
  auto decrypt = [&](const Bytes& file, uint64_t handle, KestrinCallStatus& st) {
    return kestrin_ffi_vesk_client_kit_fn_func_age_decrypt_piv_p256(encoded(file), encoded(mine.point()), handle, &st);
  };

  auto st = fresh_status();
  EXPECT_EQ(decoded<Bytes>(decrypt(for_me, 1, st)), plaintext);
  EXPECT_EQ(st.code, 0);
  EXPECT_EQ(mine.calls, 1);

  struct Case {
    const char* what;
    const Bytes& file;
    uint64_t handle;
    KitError error;
  };
  // A plain text from the callback comes back as a Network error with "callback failed: " in
  // front, while a KitError comes back unchanged. The last case shows that the secret's length is
  // checked and named in the error.
  const Case cases[] = {
      {"another card's file", for_other, 1, KitError{KitError::Age{"wrong key for this file"}}},
      {"a failing card", for_me, 2, KitError{KitError::Network{"callback failed: card removed"}}},
      {"a card error", for_me, 3, KitError{KitError::Crypto{"PIN blocked"}}},
      {"a 33-byte secret", for_me, 4, KitError{KitError::Age{"the YubiKey returned a 33-byte secret, not 32"}}},
  };
  for (const auto& c : cases) {
    st = fresh_status();
    mine.calls = 0;
    // The returned buffer is released after a failed call too, so the cases do not leak it.
    vesk::kit::ffi::free_buffer(decrypt(c.file, c.handle, st));
    // Fatal on purpose: the error buffer can be decoded as a KitError only when the code is 1.
    ASSERT_EQ(st.code, 1) << c.what;
    EXPECT_EQ(decoded<KitError>(st.error_buffer), c.error) << c.what;
  }
  EXPECT_EQ(mine.calls, 0) << "the card is not asked for another card's file";
  // One successful call and four failing ones make 5, so a handle is released whatever the
  // outcome.
  EXPECT_EQ(releases, 5) << "every handle the shell passed is released once";
  card = nullptr;
}

TEST(AgeExports, SmallFunctionsAcrossTheBoundary) {
  auto st = fresh_status();
  const Bytes seed(32, 3);
  const Bytes key = decoded<Bytes>(kestrin_ffi_vesk_client_kit_fn_func_ed25519_public_key(encoded(seed), &st));
  const Bytes sig = decoded<Bytes>(
      kestrin_ffi_vesk_client_kit_fn_func_ed25519_sign(encoded(seed), encoded(Bytes{'m'}), &st));
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(sig.size(), 64u);
  EXPECT_EQ(kestrin_ffi_vesk_client_kit_fn_func_ed25519_verify(encoded(key), encoded(Bytes{'m'}), encoded(sig), &st), 1);
  EXPECT_EQ(st.code, 0);

  // A seed of 31 bytes is one short, and the error must name the required length rather than sign
  // with a padded key.
  vesk::kit::ffi::free_buffer(kestrin_ffi_vesk_client_kit_fn_func_ed25519_sign(encoded(Bytes(31, 0)), encoded(Bytes{}), &st));
  ASSERT_EQ(st.code, 1);
  EXPECT_EQ(decoded<KitError>(st.error_buffer), (KitError{KitError::InvalidInput{"an ed25519 seed must be 32 bytes"}}));

  // The status still holds the error from the call above, so it is reset before the code is
  // checked again.
  st = fresh_status();
  // The key is found inside other text, in lower case and followed by a full stop; it comes back
  // in upper case and without the stop.
  const auto found = decoded<std::optional<std::string>>(kestrin_ffi_vesk_client_kit_fn_func_age_find_identity(
      buffer_of(std::string("key: age-secret-key-1xyz.")), &st));
  EXPECT_EQ(found, std::optional<std::string>("AGE-SECRET-KEY-1XYZ"));
  const auto id = text_of(kestrin_ffi_vesk_client_kit_fn_func_age_yubikey_identity(7, 1, encoded(Bytes{1, 2, 3, 4}), &st));
  EXPECT_EQ(id.rfind("AGE-PLUGIN-YUBIKEY-1", 0), 0u);
  EXPECT_EQ(st.code, 0);
}
