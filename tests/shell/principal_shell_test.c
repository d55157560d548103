/* Acts as a principal's app shell: dlopen and the generated headers only, against the scripted API server
 * (argv[2], started here on 127.0.0.1), which answers every unscripted request with 404 {"error":"not scripted"}.
 * A method call takes one reference of the handle it is given, so the shell clones before each call.
 * Covers PrincipalClient's life cycle and a typed Api error, principal_login with the shell's own signer table,
 * a typed InvalidInput from principal_key_parse, one EmailSignIn call and one registry call. */
#include <dlfcn.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kestrin_core.h"
#include "peer_server.h"
#include "shell_buffers.h"
#include "vesk_client_kit.h"

/* ---- the shell's tables */

static int frees[16];
static int pubkey_asked = 0;
static int sign_asked = 0;
static void free_handle(uint64_t handle) { ++frees[handle]; }
static void token_slot(uint64_t handle, KestrinBuffer* result, KestrinCallStatus* status) {
  (void)handle;
  (void)status;
  *result = text_buffer("tok");
}
static void pubkey_slot(uint64_t handle, KestrinBuffer* result, KestrinCallStatus* status) {
  (void)handle;
  (void)status;
  ++pubkey_asked;
  *result = text_buffer("abababababababababababababababababababababababababababababababab");
}
static void sign_slot(uint64_t handle, KestrinBuffer unsigned_event, KestrinBuffer* result, KestrinCallStatus* status) {
  (void)handle;
  (void)status;
  KestrinCallStatus st = fresh();
  ++sign_asked;
  CHECK(unsigned_event.length > 0 && strstr((const char*)unsigned_event.data, "27235") != NULL);
  release_buffer(unsigned_event, &st);
  *result = text_buffer("{\"id\":\"00\",\"kind\":27235}");
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s libkestrin_core.so api_server.js\n", argv[0]);
    return 2;
  }
  int started = peer_and_library_start(argv[2], argv[1]);
  if (started != 0) return started;
  load_buffer_functions();
  char base[64];
  snprintf(base, sizeof base, "http://127.0.0.1:%d/", peer_port);
  LOAD(kestrin_ffi_vesk_client_kit_fn_init_callback_tokensource);
  LOAD(kestrin_ffi_vesk_client_kit_fn_init_callback_nostrsigner);
  static const KestrinCallbackTable_vesk_client_kit_TokenSource tokens = {token_slot, free_handle};
  static const KestrinCallbackTable_vesk_client_kit_NostrSigner signer = {pubkey_slot, sign_slot, free_handle};
  p_kestrin_ffi_vesk_client_kit_fn_init_callback_tokensource(&tokens);
  p_kestrin_ffi_vesk_client_kit_fn_init_callback_nostrsigner(&signer);
  KestrinCallStatus st = fresh();

  /* PrincipalClient: new, clone, a typed Api error, free. */
  LOAD(kestrin_ffi_kestrin_core_fn_constructor_principalclient_new);
  LOAD(kestrin_ffi_kestrin_core_fn_clone_principalclient);
  LOAD(kestrin_ffi_kestrin_core_fn_free_principalclient);
  LOAD(kestrin_ffi_kestrin_core_fn_method_principalclient_me);
  void* client = p_kestrin_ffi_kestrin_core_fn_constructor_principalclient_new(text_buffer(base), 1, &st);
  CHECK(st.code == 0 && client != NULL);
  void* clone = p_kestrin_ffi_kestrin_core_fn_clone_principalclient(client, &st);
  CHECK(st.code == 0 && clone == client);
  KestrinBuffer me = p_kestrin_ffi_kestrin_core_fn_method_principalclient_me(clone, &st);
  CHECK(me.length == 0);
  expect_error(&st, 6, 404, "GET /api/principal/me \xe2\x86\x92 404 {\"error\":\"not scripted\"}");
  CHECK(frees[1] == 0); /* the call took the clone's reference; the first one still holds the token source */
  p_kestrin_ffi_kestrin_core_fn_free_principalclient(client, &st);
  CHECK(st.code == 0 && frees[1] == 1);

  /* principal_login with the shell's signer: asked once each, the refusal as KestrinError::Other (variant 9). */
  LOAD(kestrin_ffi_kestrin_core_fn_func_principal_login);
  KestrinBuffer token =
      p_kestrin_ffi_kestrin_core_fn_func_principal_login(text_buffer(base), 2, text_buffer("VESK"), &st);
  CHECK(token.length == 0);
  expect_error(&st, 9, -1, "login refused (404): not scripted");
  CHECK(pubkey_asked == 1 && sign_asked == 1 && frees[2] == 1);

  /* principal_key_parse: KestrinError::InvalidInput (variant 1). */
  LOAD(kestrin_ffi_kestrin_core_fn_func_principal_key_parse);
  p_kestrin_ffi_kestrin_core_fn_func_principal_key_parse(text_buffer("  "), &st);
  expect_error(&st, 1, -1, "Nothing to read.");

  /* EmailSignIn: the server's error id as the Api detail. */
  LOAD(kestrin_ffi_kestrin_core_fn_constructor_emailsignin_new);
  LOAD(kestrin_ffi_kestrin_core_fn_method_emailsignin_request);
  LOAD(kestrin_ffi_kestrin_core_fn_free_emailsignin);
  void* email = p_kestrin_ffi_kestrin_core_fn_constructor_emailsignin_new(text_buffer(base), &st);
  CHECK(st.code == 0 && email != NULL);
  LOAD(kestrin_ffi_kestrin_core_fn_clone_emailsignin);
  void* email_call = p_kestrin_ffi_kestrin_core_fn_clone_emailsignin(email, &st);
  p_kestrin_ffi_kestrin_core_fn_method_emailsignin_request(email_call, text_buffer(" a@b.c "), &st);
  expect_error(&st, 6, 404, "not scripted");
  p_kestrin_ffi_kestrin_core_fn_free_emailsignin(email, &st);
  CHECK(st.code == 0);

  /* One registry call on KestrinApi. */
  LOAD(kestrin_ffi_kestrin_core_fn_constructor_kestrinapi_create);
  LOAD(kestrin_ffi_kestrin_core_fn_method_kestrinapi_principalsbroker);
  LOAD(kestrin_ffi_kestrin_core_fn_free_kestrinapi);
  void* api = p_kestrin_ffi_kestrin_core_fn_constructor_kestrinapi_create(text_buffer(base), 3, &st);
  CHECK(st.code == 0 && api != NULL);
  LOAD(kestrin_ffi_kestrin_core_fn_clone_kestrinapi);
  p_kestrin_ffi_kestrin_core_fn_method_kestrinapi_principalsbroker(
      p_kestrin_ffi_kestrin_core_fn_clone_kestrinapi(api, &st), &st);
  expect_error(&st, 6, 404, "GET /api/principals/broker \xe2\x86\x92 404 {\"error\":\"not scripted\"}");
  p_kestrin_ffi_kestrin_core_fn_free_kestrinapi(api, &st);
  CHECK(st.code == 0 && frees[3] == 1);

  dlclose(lib);
  peer_stop();
  if (failures) fprintf(stderr, "%d failures\n", failures);
  return failures ? 1 : 0;
}
