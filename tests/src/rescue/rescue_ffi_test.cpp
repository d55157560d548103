// The rescue family as a shell calls it: a RelaySigner table handing back the library's own DeviceKey signer
// signs in, and the channel and disk-key calls fail with their typed errors.
#include <gtest/gtest.h>

#include <atomic>

#include "src/error.h"
#include "src/recover/recover_error.h"
#include "tests/support/api_peer.h"
#include "tests/support/ffi_support.h"

namespace {

using kestrin_test::buffer_of;
using kestrin_test::decoded;
using kestrin_test::encoded;
using kestrin_test::fresh_status;
using kestrin_test::text_of;

// 64 hex digits, so 32 bytes: a fixed key, which lets the callback below rebuild the same signer
// whenever it is asked.
constexpr const char* kSecretHex = "0101010101010101010101010101010101010101010101010101010101010101";
// Counts calls of the signer table's free entry, so the test can tell that the client gave its
// handle back.
std::atomic<int> relay_signer_frees{0};

// The shell's signer handles are the library's own signer objects: every call goes back through their call entry.
const KestrinCallbackTable_vesk_client_kit_NostrSigner kForwardingSigner{
    [](uint64_t h, KestrinBuffer* result, KestrinCallStatus* status) {
      // A method call uses up the reference it is given, so it gets a clone. Passing the handle
      // itself would leave the shell's signer released after one call.
      void* self = kestrin_ffi_vesk_client_kit_fn_clone_nostrsigner(reinterpret_cast<void*>(h), status);
      *result = kestrin_ffi_vesk_client_kit_fn_method_nostrsigner_pubkey(self, status);
    },
    [](uint64_t h, KestrinBuffer json, KestrinBuffer* result, KestrinCallStatus* status) {
      void* self = kestrin_ffi_vesk_client_kit_fn_clone_nostrsigner(reinterpret_cast<void*>(h), status);
      *result = kestrin_ffi_vesk_client_kit_fn_method_nostrsigner_sign_event(self, json, status);
    },
    [](uint64_t h) {
      // The free entry receives no status from its caller, so it brings one of its own for the
      // library call.
      auto st = fresh_status();
      kestrin_ffi_vesk_client_kit_fn_free_nostrsigner(reinterpret_cast<void*>(h), &st);
    },
};

// signer(): a DeviceKey's signer, made afresh.
const KestrinCallbackTable_kestrin_core_RelaySigner kRelaySigner{
    [](uint64_t, uint64_t* result, KestrinCallStatus* status) {
      void* key = kestrin_ffi_vesk_client_kit_fn_constructor_devicekey_from_hex(buffer_of(std::string(kSecretHex)),
                                                                                 status);
      // The key is passed without a clone: this call takes its only reference, so there is nothing
      // left to free here. The signer's pointer becomes the handle that the forwarding table casts
      // back.
      void* signer = kestrin_ffi_vesk_client_kit_fn_method_devicekey_signer(key, status);
      *result = reinterpret_cast<uint64_t>(signer);
    },
    [](uint64_t) { ++relay_signer_frees; },
};

TEST(RescueExports, AShellSignerSignsInToTheRelay) {
  // Both tables must be registered before the client is made, since its sign-in reaches the signer
  // through them. They live at namespace scope, so they outlast the client.
  kestrin_ffi_vesk_client_kit_fn_init_callback_nostrsigner(&kForwardingSigner);
  kestrin_ffi_kestrin_core_fn_init_callback_relaysigner(&kRelaySigner);
  kestrin_test::ApiPeer peer;
  // No test clock can be passed through this constructor, so the expiry lies centuries ahead to
  // keep the session fresh at whatever time the test runs.
  peer.script("POST", "/api/auth/session", 200, R"({"token":"rt","pubkey":"ab","issued_at":0,"expires_at":9000000000})");
  auto st = fresh_status();
  // The 7 is an arbitrary handle; the signer table's entries ignore it.
  void* client = kestrin_ffi_kestrin_core_fn_constructor_rescuerelayclient_new(
      7, encoded(std::optional<std::string>(peer.base())), &st);
  ASSERT_EQ(st.code, 0);
  // Each method call gets its own clone, which keeps the original reference valid until it is
  // freed at the end.
  kestrin_ffi_kestrin_core_fn_method_rescuerelayclient_sign_in(kestrin_ffi_kestrin_core_fn_clone_rescuerelayclient(client, &st),
                                                              &st);
  ASSERT_EQ(st.code, 0) << (st.code == 1 ? decoded<kestrin::KestrinError>(st.error_buffer).display() : "");
  EXPECT_EQ(kestrin_ffi_kestrin_core_fn_method_rescuerelayclient_signed_in(
                kestrin_ffi_kestrin_core_fn_clone_rescuerelayclient(client, &st), &st),
            1);
  const auto requests = peer.requests();
  // Asking whether the client is signed in sent nothing: the login is the only request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].nostr_auth, std::optional<bool>(true));
  kestrin_ffi_kestrin_core_fn_free_rescuerelayclient(client, &st);
  EXPECT_EQ(st.code, 0);
  // Freeing the client's last reference releases the shell's signer handle exactly once.
  EXPECT_EQ(relay_signer_frees.load(), 1);
}

TEST(RescueExports, ChannelAndDiskKeyFailuresAreTyped) {
  auto st = fresh_status();
  // The secret is one byte short and the storage folder does not exist either. The error expected
  // names the secret, so its length is checked before the folder is used.
  void* channel = kestrin_ffi_kestrin_core_fn_constructor_rescuechannel_open(
      encoded(std::vector<uint8_t>(31, 1)), buffer_of(std::string(64, 'a')), buffer_of(std::string(64, 'b')),
      buffer_of(std::string("/nonexistent")), &st);
  EXPECT_EQ(channel, nullptr);
  ASSERT_EQ(st.code, 1) << kestrin_test::fault_text(st);
  EXPECT_EQ(decoded<kestrin::KestrinError>(st.error_buffer),
            (kestrin::KestrinError{kestrin::KestrinError::InvalidInput{"the channel secret must be 32 bytes"}}));

  // A new status for each call, so that a code left by the call before cannot be mistaken for this
  // one's result.
  st = fresh_status();
  vesk::kit::ffi::free_buffer(kestrin_ffi_kestrin_core_fn_func_disk_unlock_open(
      encoded(std::vector<uint8_t>{0x61, 0x67, 0x65}), buffer_of(std::string("AGE-SECRET-KEY-1XYZ")), &st));
  // Code 1 means a typed error is in the buffer. This function's error type is RecoverError, not
  // the KestrinError of the channel, so the buffer must be decoded as that.
  ASSERT_EQ(st.code, 1);
  EXPECT_EQ(decoded<kestrin::recover::RecoverError>(st.error_buffer),
            kestrin::recover::RecoverError::failure(
                "That key does not open this server's disk key. Check it is the VESK recovery key."));

  st = fresh_status();
  EXPECT_EQ(text_of(kestrin_ffi_kestrin_core_fn_func_rescue_sign_in_problem(buffer_of(std::string(" ")), &st)),
            "Could not sign in to the rescue relay.");
  // The text ends in a double quote, and that is enough for the answer 0, meaning not printable.
  EXPECT_EQ(kestrin_ffi_kestrin_core_fn_func_rescue_printable(buffer_of(std::string("a\"")), &st), 0);
}

}  // namespace
