// The NIP-04, NIP-44, voice and NIP-46 exports called the way a shell calls them.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/ffi_support.h"
#include "kit/kit_error.h"
#include "kit/nostr/nip46.h"
#include "kit/nostr/voice.h"

namespace {

using namespace kestrin_test;
using vesk::kit::KitError;
using vesk::kit::Nip46Pairing;
using vesk::kit::SealedVoice;

TEST(CryptoExports, VoiceSealAndOpen) {
  const std::vector<uint8_t> audio = {1, 2, 3, 4, 5};
  // One status serves the successive calls, so its code is checked after each call before the next
  // one overwrites it.
  auto st = fresh_status();
  const auto sealed = decoded<SealedVoice>(kestrin_ffi_vesk_client_kit_fn_func_voice_seal(encoded(audio), &st));
  ASSERT_EQ(st.code, 0);
  // Sealing adds 28 bytes: 5 bytes of audio become a payload of 33.
  EXPECT_EQ(sealed.payload.size(), audio.size() + 28);
  const auto opened = decoded<std::vector<uint8_t>>(
      kestrin_ffi_vesk_client_kit_fn_func_voice_open(encoded(sealed.payload), buffer_of(sealed.key_b64), &st));
  ASSERT_EQ(st.code, 0);
  EXPECT_EQ(opened, audio);

  // 27 bytes is one less than sealing adds to empty audio, so the payload is refused for its
  // length although the key is a valid one. The returned buffer is released even though the call
  // fails; the error travels in the status.
  vesk::kit::ffi::free_buffer(kestrin_ffi_vesk_client_kit_fn_func_voice_open(encoded(std::vector<uint8_t>(27, 0)),
                                                                             buffer_of(sealed.key_b64), &st));
  ASSERT_EQ(st.code, 1);
  EXPECT_EQ(decoded<KitError>(st.error_buffer), (KitError{KitError::Crypto{"voice payload too short"}}));
}

TEST(CryptoExports, Nip44RefusalsAreTypedErrors) {
  auto st = fresh_status();
  // The key is well formed here, so the empty plaintext is the cause of the refusal.
  vesk::kit::ffi::free_buffer(kestrin_ffi_vesk_client_kit_fn_func_nip44_encrypt(buffer_of(std::string()),
                                                                                buffer_of(std::string(64, 'a')), &st));
  ASSERT_EQ(st.code, 1);
  EXPECT_EQ(decoded<KitError>(st.error_buffer), (KitError{KitError::Crypto{"plaintext length"}}));

  // A fresh status keeps the code 1 of the previous refusal from passing for the result of this
  // call.
  st = fresh_status();
  // 62 digits are valid hex but only 31 bytes. The payload is unusable too, and the expected error
  // shows that the key is reported first.
  vesk::kit::ffi::free_buffer(kestrin_ffi_vesk_client_kit_fn_func_nip44_decrypt(buffer_of(std::string("#abc")),
                                                                                buffer_of(std::string(62, 'a')), &st));
  ASSERT_EQ(st.code, 1);
  EXPECT_EQ(decoded<KitError>(st.error_buffer), (KitError{KitError::InvalidInput{"expected 32 bytes of hex"}}));
}

TEST(CryptoExports, Nip46PairingAndClient) {
  auto st = fresh_status();
  // An empty optional asks for the default relays, which is why two come back.
  const auto pairing = decoded<Nip46Pairing>(
      kestrin_ffi_vesk_client_kit_fn_func_nip46_new_pairing(encoded(std::optional<std::vector<std::string>>()), &st));
  ASSERT_EQ(st.code, 0);
  EXPECT_EQ(pairing.relays.size(), 2u);

  void* client = kestrin_ffi_vesk_client_kit_fn_constructor_nip46client_new(encoded(pairing), &st);
  ASSERT_EQ(st.code, 0);
  // The method gets a clone of the handle, while `client` itself is kept for the free call below.
  const std::string link = text_of(kestrin_ffi_vesk_client_kit_fn_method_nip46client_connect_uri(
      kestrin_ffi_vesk_client_kit_fn_clone_nip46client(client, &st), encoded(std::optional<std::string>()),
      encoded(std::optional<std::string>()), &st));
  ASSERT_EQ(st.code, 0);
  EXPECT_EQ(link.rfind("nostrconnect://", 0), 0u) << link;
  kestrin_ffi_vesk_client_kit_fn_free_nip46client(client, &st);

  // Changes one member of a pairing that was just accepted, so the 31-byte secret is the cause of
  // the null handle and the error.
  Nip46Pairing bad = pairing;
  bad.client_secret = std::string(62, 'a');
  EXPECT_EQ(kestrin_ffi_vesk_client_kit_fn_constructor_nip46client_new(encoded(bad), &st), nullptr);
  ASSERT_EQ(st.code, 1);
  EXPECT_EQ(decoded<KitError>(st.error_buffer), (KitError{KitError::InvalidInput{"client secret must be 32 bytes"}}));
}

}  // namespace
