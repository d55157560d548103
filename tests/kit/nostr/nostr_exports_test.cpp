// The Nostr, signer and HTTP exports called the way a shell calls them.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>

#include "tests/support/ffi_support.h"
#include "tests/support/http_peer.h"
#include "kit/json/json.h"
#include "kit/kit_error.h"
#include "kit/nostr/nostr.h"

namespace {

using namespace kestrin_test;
using vesk::kit::KitError;
using OptionalMap = std::optional<std::map<std::string, std::string>>;

// This secret and the public key below are a matched pair: the signer built from one has to report
// the other, so neither can be changed alone.
constexpr std::string_view secret_hex = "b7e200be023d6c97e7e8f602a621915d455948d5b475ab4191cd9ebb7bc7374a";
constexpr std::string_view pubkey_hex = "dff1d77f2a671c5f36183726db2341be58feae1da2deced843240f7b502ba659";

// Both counters run for the whole process and are not reset between tests, so a test reads the
// value first and expects it to grow by one.
std::atomic<int> signer_frees{0};
std::atomic<int> token_frees{0};

void shell_pubkey(uint64_t, KestrinBuffer* result, KestrinCallStatus*) {
  *result = buffer_of(std::string(pubkey_hex));
}
// The callback is handed the event buffer to keep, so it frees it before failing. Code 2 with a
// plain string in the error buffer is the failure that the login test later sees wrapped as
// "callback failed: boom".
void shell_sign_event(uint64_t, KestrinBuffer json, KestrinCallStatus* status) {
  vesk::kit::ffi::free_buffer(json);
  status->code = 2;
  status->error_buffer = buffer_of(std::string("boom"));
}
void shell_signer_free(uint64_t) { ++signer_frees; }
// The entries stand in the order pubkey, sign_event, free. The second lambda drops the result
// pointer, because the failing callback has no signed event to write. The table is registered by
// address, and its static storage keeps that pointer good until the process ends.
const KestrinCallbackTable_vesk_client_kit_NostrSigner kSignerTable{
    [](uint64_t h, KestrinBuffer* r, KestrinCallStatus* s) { shell_pubkey(h, r, s); },
    [](uint64_t h, KestrinBuffer j, KestrinBuffer*, KestrinCallStatus* s) { shell_sign_event(h, j, s); },
    shell_signer_free};

// Any handle gets the same token, so the handle number passed to the constructor matters only to
// the free entry, which counts its calls.
const KestrinCallbackTable_vesk_client_kit_TokenSource kTokenTable{
    [](uint64_t, KestrinBuffer* result, KestrinCallStatus*) { *result = buffer_of(std::string("shell-token")); },
    [](uint64_t) { ++token_frees; }};

// The numbers are written out rather than computed, so a checksum that moves fails here before a
// shell built with the old one meets it.
TEST(KitExports, ChecksumsAreTheOnesTheShellsWereBuiltWith) {
  EXPECT_EQ(kestrin_ffi_vesk_client_kit_checksum_constructor_authedhttp_new(), 29816);
  EXPECT_EQ(kestrin_ffi_vesk_client_kit_checksum_method_authedhttp_base_url(), 29876);
  EXPECT_EQ(kestrin_ffi_vesk_client_kit_checksum_method_authedhttp_request(), 2523);
  EXPECT_EQ(kestrin_ffi_vesk_client_kit_checksum_method_authedhttp_upload(), 22273);
  EXPECT_EQ(kestrin_ffi_vesk_client_kit_checksum_method_authedhttp_ws_url(), 26628);
  EXPECT_EQ(kestrin_ffi_vesk_client_kit_checksum_method_tokensource_token(), 37428);
  EXPECT_EQ(kestrin_ffi_vesk_client_kit_checksum_func_auth_login(), 64412);
  EXPECT_EQ(kestrin_ffi_vesk_client_kit_checksum_func_client_report_json(), 41581);
}

// Handles follow one rule here: each method call gets a clone of its own, while the original key
// and signer are each freed exactly once at the end.
TEST(KitExports, DeviceKeySignerReachesTheShellAsAnObject) {
  auto st = fresh_status();
  void* key = kestrin_ffi_vesk_client_kit_fn_constructor_devicekey_from_hex(buffer_of(std::string(secret_hex)), &st);
  ASSERT_EQ(st.code, 0);
  void* signer = kestrin_ffi_vesk_client_kit_fn_method_devicekey_signer(
      kestrin_ffi_vesk_client_kit_fn_clone_devicekey(key, &st), &st);
  ASSERT_EQ(st.code, 0);
  EXPECT_EQ(text_of(kestrin_ffi_vesk_client_kit_fn_method_nostrsigner_pubkey(
                kestrin_ffi_vesk_client_kit_fn_clone_nostrsigner(signer, &st), &st)),
            pubkey_hex);
  // The event gives only a time and a kind, so the signer has to add its public key, the id, the
  // signature and the defaults before verify_event can accept it.
  std::string signed_event = text_of(kestrin_ffi_vesk_client_kit_fn_method_nostrsigner_sign_event(
      kestrin_ffi_vesk_client_kit_fn_clone_nostrsigner(signer, &st), buffer_of(std::string(R"({"created_at":1,"kind":1})")),
      &st));
  ASSERT_EQ(st.code, 0);
  EXPECT_TRUE(vesk::kit::nostr::verify_event(signed_event)) << signed_event;
  kestrin_ffi_vesk_client_kit_fn_free_nostrsigner(signer, &st);
  kestrin_ffi_vesk_client_kit_fn_free_devicekey(key, &st);
  EXPECT_EQ(st.code, 0);
}

TEST(KitExports, SigningExportsRefuseMalformedEvents) {
  auto st = fresh_status();
  void* key = kestrin_ffi_vesk_client_kit_fn_constructor_devicekey_from_hex(buffer_of(std::string(secret_hex)), &st);
  ASSERT_EQ(st.code, 0);
  void* signer = kestrin_ffi_vesk_client_kit_fn_method_devicekey_signer(
      kestrin_ffi_vesk_client_kit_fn_clone_devicekey(key, &st), &st);
  ASSERT_EQ(st.code, 0);
  // The details carry no "invalid input: " prefix, since the test compares the decoded error value
  // and not its printed text.
  const std::pair<std::string, std::string> rows[] = {
      {R"({"created_at":1,"kind":1,"tags":{"a":1}})", "unsigned event has bad tags"},
      {R"({"created_at":1,"kind":1,"tags":[["p",2]]})", "unsigned event has bad tags"},
      {R"({"created_at":1,"kind":1,"content":false})", "unsigned event has bad content"},
  };
  for (const auto& [event, detail] : rows) {
    // The row before leaves code 1 and an error buffer in the status, so each row starts from a
    // fresh one.
    st = fresh_status();
    // The export returns a buffer on refusal too, and the caller has to free it either way.
    vesk::kit::ffi::free_buffer(kestrin_ffi_vesk_client_kit_fn_method_nostrsigner_sign_event(
        kestrin_ffi_vesk_client_kit_fn_clone_nostrsigner(signer, &st), buffer_of(event), &st));
    ASSERT_EQ(st.code, 1) << event;
    EXPECT_EQ(decoded<KitError>(st.error_buffer), (KitError{KitError::InvalidInput{detail}})) << event;
  }
  st = fresh_status();
  // The function form takes the tags as JSON text of their own. Here the first tag, ["e"], is well
  // formed and the second is a bare string, so the check has to look past the first element.
  vesk::kit::ffi::free_buffer(kestrin_ffi_vesk_client_kit_fn_func_nostr_sign_event(
      buffer_of(std::string(secret_hex)), 1, 1, buffer_of(std::string(R"([["e"],"p"])")), buffer_of(std::string()),
      &st));
  ASSERT_EQ(st.code, 1);
  EXPECT_EQ(decoded<KitError>(st.error_buffer), (KitError{KitError::InvalidInput{"unsigned event has bad tags"}}));
  st = fresh_status();
  kestrin_ffi_vesk_client_kit_fn_free_nostrsigner(signer, &st);
  kestrin_ffi_vesk_client_kit_fn_free_devicekey(key, &st);
  EXPECT_EQ(st.code, 0);
}

TEST(KitExports, ShellSignerFailureReachesTheLoginAsNetwork) {
  // The table has to be registered before the login, which reaches the shell's signer only through
  // it.
  kestrin_ffi_vesk_client_kit_fn_init_callback_nostrsigner(&kSignerTable);
  int frees_before = signer_frees;
  auto st = fresh_status();
  // The handle 77 is arbitrary, as the callbacks ignore it. The expected error is the callback's
  // and not a connection failure, so the login must ask for the signature before an unreachable
  // server can end it.
  KestrinBuffer out = kestrin_ffi_vesk_client_kit_fn_func_auth_login(
      buffer_of(std::string("http://127.0.0.1:1")), 77, encoded(std::optional<std::string>()),
      encoded(std::optional<std::string>()), &st);
  vesk::kit::ffi::free_buffer(out);
  ASSERT_EQ(st.code, 1);
  EXPECT_EQ(decoded<KitError>(st.error_buffer), (KitError{KitError::Network{"callback failed: boom"}}));
  // The login owns the signer handle it was given and must release it exactly once, even though it
  // failed.
  EXPECT_EQ(signer_frees, frees_before + 1);
}

TEST(KitExports, AuthedHttpWithAShellTokenSource) {
  kestrin_ffi_vesk_client_kit_fn_init_callback_tokensource(&kTokenTable);
  HttpPeer peer;
  auto st = fresh_status();
  // The 5 is the shell's handle for its token source. The new object takes it over and gives it
  // back through the table's free entry.
  void* http = kestrin_ffi_vesk_client_kit_fn_constructor_authedhttp_new(
      buffer_of(peer.base()), 5, encoded(std::optional<std::string>()), encoded(std::optional<std::string>()), &st);
  ASSERT_EQ(st.code, 0);
  std::string body = text_of(kestrin_ffi_vesk_client_kit_fn_method_authedhttp_request(
      kestrin_ffi_vesk_client_kit_fn_clone_authedhttp(http, &st), buffer_of(std::string("get")),
      buffer_of(std::string("/echo")), encoded(std::optional<std::string>()),
      encoded(OptionalMap(std::map<std::string, std::string>{{"q", "1 2"}})),
      encoded(OptionalMap(std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}})), &st));
  ASSERT_EQ(st.code, 0) << body;
  auto seen = vesk::kit::json::parse(body);
  // The first map becomes the query, with the space written as %20 and not as a plus sign.
  EXPECT_EQ(*seen.find("path")->if_string(), "/echo?q=1%202");
  std::vector<std::string> names;
  for (const auto& h : *seen.find("headers")->if_array()) names.push_back(*h.if_array()->at(0).if_string());
  // The search wants these three names next to each other and in this order: the token header
  // first, then the caller's own. The map sorts its keys, so "b" and "a" go out as a, b.
  std::vector<std::string> expected = {"x-session-token", "a", "b"};
  EXPECT_TRUE(std::search(names.begin(), names.end(), expected.begin(), expected.end()) != names.end());

  KestrinBuffer refused = kestrin_ffi_vesk_client_kit_fn_method_authedhttp_request(
      kestrin_ffi_vesk_client_kit_fn_clone_authedhttp(http, &st), buffer_of(std::string("get")),
      buffer_of(std::string("/api/x")), encoded(std::optional<std::string>()), encoded(OptionalMap()),
      encoded(OptionalMap()), &st);
  vesk::kit::ffi::free_buffer(refused);
  ASSERT_EQ(st.code, 1);
  // The method was passed as "get" but shows in upper case in the error text, and the status is
  // carried as a number beside it.
  EXPECT_EQ(decoded<KitError>(st.error_buffer), (KitError{KitError::Api{404, "GET /api/x \u2192 404 gone"}}));
  // Read just before the free, so the growth by one belongs to this call. It also shows that the
  // clones used by the two requests no longer hold the object, since freeing the last handle
  // releases the token source at once.
  int frees_before = token_frees;
  st = fresh_status();
  kestrin_ffi_vesk_client_kit_fn_free_authedhttp(http, &st);
  EXPECT_EQ(token_frees, frees_before + 1);
}

}  // namespace
