/* Acts as an app shell for the sign-request exports: dlopen and the generated headers only. */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kestrin_core.h"
#include "shell_buffers.h"
#include "vesk_client_kit.h"

static int token_asked = 0;
static int token_freed = 0;

static void token_slot(uint64_t handle, KestrinBuffer* result, KestrinCallStatus* status) {
  (void)handle;
  (void)status;
  ++token_asked;
  *result = text_buffer("tok");
}
static void free_token(uint64_t handle) {
  (void)handle;
  ++token_freed;
}

/* A SignRequest with every field at its reading default but the statement. */
static void put_request(Bytes* b, const char* statement) {
  put_str(b, "r1");         /* id */
  put_str(b, "");           /* title */
  put_str(b, statement);    /* statement */
  put_str(b, "");           /* statement_sha256 */
  put_str(b, "");           /* raised_by */
  put_str(b, "");           /* task_id */
  put_str(b, "pending");    /* status */
  put_be(b, 0, 8);          /* created_ms */
  put_be(b, 0, 1);          /* expires_ms: none */
  put_be(b, 0, 1);          /* signed_ms: none */
  put_be(b, 0, 1);          /* signer: none */
  put_be(b, 2, 4);          /* signers */
  put_str(b, "rudid");
  put_str(b, "yubikey");
  put_str(b, "sign");       /* action */
  put_be(b, 0, 1);          /* ciphertext_sha256: none */
  put_be(b, 0, 1);          /* checks_expected */
  put_be(b, 0, 1);          /* outcome: none */
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <libkestrin_core.so>\n", argv[0]);
    return 2;
  }
  open_library(argv[1]);
  KestrinCallStatus st = fresh();

  /* sign_link_ids: the distinct ids, lower-cased, as a sequence of strings. */
  LOAD(kestrin_ffi_kestrin_core_fn_func_sign_link_ids);
  KestrinBuffer ids = p_kestrin_ffi_kestrin_core_fn_func_sign_link_ids(
      text_buffer("zizizirirav://sign/0F8E2C1A-3B4D-4E5F-8A9B-0C1D2E3F4A5B and zizizirirav://sign/"
          "0f8e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5b"),
      &st);
  Bytes want_ids = {{0}, 0};
  put_be(&want_ids, 1, 4);
  put_str(&want_ids, "0f8e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5b");
  CHECK(st.code == 0 && buffer_is(ids, want_ids.bytes, want_ids.n));
  drop(ids);

  /* sign_check_signed: a refusal is KestrinError::Other (variant 9) with its sentence. */
  LOAD(kestrin_ffi_kestrin_core_fn_func_sign_check_signed);
  Bytes r = {{0}, 0};
  put_request(&r, "Pay");
  p_kestrin_ffi_kestrin_core_fn_func_sign_check_signed(text_buffer("null"), MAKE(r), text_buffer("ab"), &st);
  Bytes refusal = {{0}, 0};
  put_be(&refusal, 9, 4);
  put_str(&refusal, "The signer returned no event.");
  CHECK(st.code == 1 && buffer_is(st.error_buffer, refusal.bytes, refusal.n));
  drop(st.error_buffer);
  st = fresh();

  /* sign_request_accepts_rudid on the same record. */
  LOAD(kestrin_ffi_kestrin_core_fn_func_sign_request_accepts_rudid);
  CHECK(p_kestrin_ffi_kestrin_core_fn_func_sign_request_accepts_rudid(MAKE(r), &st) == 1 && st.code == 0);

  /* KestrinApi.signRequest with an id that is no path segment: InvalidInput (variant 1), nothing sent. */
  LOAD(kestrin_ffi_vesk_client_kit_fn_init_callback_tokensource);
  LOAD(kestrin_ffi_kestrin_core_fn_constructor_kestrinapi_create);
  LOAD(kestrin_ffi_kestrin_core_fn_clone_kestrinapi);
  LOAD(kestrin_ffi_kestrin_core_fn_free_kestrinapi);
  LOAD(kestrin_ffi_kestrin_core_fn_method_kestrinapi_signrequest);
  LOAD(kestrin_ffi_kestrin_core_checksum_method_kestrinapi_signrequest);
  (void)p_kestrin_ffi_kestrin_core_checksum_method_kestrinapi_signrequest();
  static const KestrinCallbackTable_vesk_client_kit_TokenSource tokens = {token_slot, free_token};
  p_kestrin_ffi_vesk_client_kit_fn_init_callback_tokensource(&tokens);
  void* api = p_kestrin_ffi_kestrin_core_fn_constructor_kestrinapi_create(text_buffer("http://127.0.0.1:9"), 1, &st);
  CHECK(st.code == 0 && api != NULL);
  /* A method call consumes the handle it is given: the shell passes a clone. */
  void* receiver = p_kestrin_ffi_kestrin_core_fn_clone_kestrinapi(api, &st);
  CHECK(st.code == 0 && receiver == api);
  KestrinBuffer got = p_kestrin_ffi_kestrin_core_fn_method_kestrinapi_signrequest(receiver, text_buffer(".."), &st);
  Bytes invalid = {{0}, 0};
  put_be(&invalid, 1, 4);
  put_str(&invalid, "id: not a path segment");
  CHECK(st.code == 1 && buffer_is(st.error_buffer, invalid.bytes, invalid.n));
  CHECK(got.length == 0);
  CHECK(token_asked == 0);
  drop(st.error_buffer);
  st = fresh();
  p_kestrin_ffi_kestrin_core_fn_free_kestrinapi(api, &st);
  CHECK(st.code == 0 && token_freed == 1);

  dlclose(lib);
  if (failures) fprintf(stderr, "%d failures\n", failures);
  return failures ? 1 : 0;
}
