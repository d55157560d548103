/* Acts as an app shell for the restore image's server calls: dlopen and the generated headers only, against the
 * scripted API server (argv[2], started here on 127.0.0.1). The shell scripts the server's answers and reads what
 * it received through the server's control paths. Covers the checksums of cosignPending, cosignSubmit and
 * reportRestoreImage, each call's request and answer, and their typed errors. */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "kestrin_core.h"
#include "peer_server.h"
#include "shell_buffers.h"
#include "vesk_client_kit.h"

/* An optional text argument: a presence byte, then the length-prefixed text. */
static KestrinBuffer optional_text(const char* s) {
  Bytes b = {{0}, 0};
  put_be(&b, s ? 1 : 0, 1);
  if (s) put_str(&b, s);
  return MAKE(b);
}

/* ---- the shell's token source */

static int frees[8];
static void free_handle(uint64_t handle) { ++frees[handle]; }
static void token_slot(uint64_t handle, KestrinBuffer* result, KestrinCallStatus* status) {
  (void)handle;
  (void)status;
  *result = text_buffer("tok");
}

/* ---- the scripted server and its control paths */

/* One request to a control path; returns the answer's body. */

static void base64(const char* in, char* out) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t n = strlen(in), o = 0;
  for (size_t i = 0; i < n; i += 3) {
    uint32_t v = (uint32_t)(uint8_t)in[i] << 16;
    if (i + 1 < n) v |= (uint32_t)(uint8_t)in[i + 1] << 8;
    if (i + 2 < n) v |= (uint8_t)in[i + 2];
    out[o++] = alphabet[(v >> 18) & 63];
    out[o++] = alphabet[(v >> 12) & 63];
    out[o++] = i + 1 < n ? alphabet[(v >> 6) & 63] : '=';
    out[o++] = i + 2 < n ? alphabet[v & 63] : '=';
  }
  out[o] = 0;
}

/* Whether the server's first logged `method path` carried the session token and exactly this body. */
static int received(const char* method, const char* path, const char* body) {
  char wanted[4096], encoded[2048];
  base64(body, encoded);
  const char* log = peer_control("GET", "/_peer/log", "");
  snprintf(wanted, sizeof wanted, "\"method\":\"%s\",\"target\":\"%s\"", method, path);
  const char* at = strstr(log, wanted);
  const char* end = at ? strstr(at, "\"at_ms\"") : NULL;
  if (!end) return 0;
  char entry[8192];
  snprintf(entry, sizeof entry, "%.*s", (int)(end - at), at);
  snprintf(wanted, sizeof wanted, "\"body_base64\":\"%s\"", encoded);
  return strstr(entry, "[\"x-session-token\",\"tok\"]") != NULL && strstr(entry, wanted) != NULL;
}

/* ---- the calls */

static void* api;

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s libkestrin_core.so api_server.js\n", argv[0]);
    return 2;
  }
  int started = peer_and_library_start(argv[2], argv[1]);
  if (started != 0) return started;
  load_buffer_functions();

  /* The checksums the shells were built against. */
  static const Checksum sums[] = {
      {"kestrin_ffi_kestrin_core_checksum_method_kestrinapi_cosignpending", 0x9ed2},
      {"kestrin_ffi_kestrin_core_checksum_method_kestrinapi_cosignsubmit", 0x6327},
      {"kestrin_ffi_kestrin_core_checksum_method_kestrinapi_reportrestoreimage", 0xea32},
  };
  CHECK_CHECKSUMS(sums);

  LOAD(kestrin_ffi_vesk_client_kit_fn_init_callback_tokensource);
  static const KestrinCallbackTable_vesk_client_kit_TokenSource tokens = {token_slot, free_handle};
  p_kestrin_ffi_vesk_client_kit_fn_init_callback_tokensource(&tokens);
  LOAD(kestrin_ffi_kestrin_core_fn_constructor_kestrinapi_create);
  LOAD(kestrin_ffi_kestrin_core_fn_clone_kestrinapi);
  LOAD(kestrin_ffi_kestrin_core_fn_free_kestrinapi);
  LOAD(kestrin_ffi_kestrin_core_fn_method_kestrinapi_cosignpending);
  LOAD(kestrin_ffi_kestrin_core_fn_method_kestrinapi_cosignsubmit);
  LOAD(kestrin_ffi_kestrin_core_fn_method_kestrinapi_reportrestoreimage);
  char base[64];
  snprintf(base, sizeof base, "http://127.0.0.1:%d/", peer_port);
  KestrinCallStatus st = fresh();
  api = p_kestrin_ffi_kestrin_core_fn_constructor_kestrinapi_create(text_buffer(base), 1, &st);
  CHECK(st.code == 0 && api != NULL);
#define API p_kestrin_ffi_kestrin_core_fn_clone_kestrinapi(api, &st)

  /* cosignPending: the "pending" object as compact JSON; none without one, for null, a string or a list. */
  CHECK(peer_script("GET", "/api/dr/restore-image/cosign",
                    "[{\"body\":\"{\\\"pending\\\": {\\\"version\\\": \\\"2026.12.2\\\", \\\"image_sha256\\\": \\\"ab\\\"}}\"},"
                    "{\"body\":\"{}\"},{\"body\":\"{\\\"pending\\\":null}\"},{\"body\":\"{\\\"pending\\\":\\\"v2\\\"}\"},"
                    "{\"body\":\"{\\\"pending\\\":[1]}\"},{\"body\":\"not json\"},"
                    "{\"status\":503,\"body\":\"busy\"}]"));
  static const char pending[] = "{\"image_sha256\":\"ab\",\"version\":\"2026.12.2\"}"; /* compact, keys in order */
  KestrinBuffer got = p_kestrin_ffi_kestrin_core_fn_method_kestrinapi_cosignpending(API, &st);
  CHECK(st.code == 0 && got.length == 5 + strlen(pending) && got.data[0] == 1 &&
        memcmp(got.data + 5, pending, strlen(pending)) == 0);
  if (got.length) release_buffer(got, &st);
  for (int none = 0; none < 4; ++none) {
    got = p_kestrin_ffi_kestrin_core_fn_method_kestrinapi_cosignpending(API, &st);
    CHECK(st.code == 0 && got.length == 1 && got.data[0] == 0);
    if (got.length) release_buffer(got, &st);
  }
  got = p_kestrin_ffi_kestrin_core_fn_method_kestrinapi_cosignpending(API, &st);
  CHECK(got.length == 0);
  CHECK(st.code == 1 && st.error_buffer.length > 8 && st.error_buffer.data[3] == 4); /* KestrinError::Json */
  KestrinCallStatus free_st = fresh();
  if (st.error_buffer.data) release_buffer(st.error_buffer, &free_st);
  st = fresh();
  got = p_kestrin_ffi_kestrin_core_fn_method_kestrinapi_cosignpending(API, &st);
  CHECK(got.length == 0);
  expect_error(&st, 6, 503, "GET /api/dr/restore-image/cosign \xe2\x86\x92 503 busy");

  /* cosignSubmit: the event text carried as one JSON string; the server's answer as written. */
  static const char event[] =
      "{\"id\":\"e1\",\"kind\":27301,\"tags\":[[\"purpose\",\"vesk-restore-image-cosign/1\"]],\"content\":\"\"}";
  CHECK(peer_script("POST", "/api/dr/restore-image/cosign",
                    "[{\"body\":\"{\\\"ok\\\":true}\"},{\"status\":409,\"body\":\"stale\"}]"));
  got = p_kestrin_ffi_kestrin_core_fn_method_kestrinapi_cosignsubmit(API, text_buffer(event), &st);
  CHECK(st.code == 0 && got.length == 11 && memcmp(got.data, "{\"ok\":true}", 11) == 0);
  if (got.length) release_buffer(got, &st);
  CHECK(received("POST", "/api/dr/restore-image/cosign",
                 "{\"event\":\"{\\\"id\\\":\\\"e1\\\",\\\"kind\\\":27301,\\\"tags\\\":[[\\\"purpose\\\",\\\"vesk-restore-"
                 "image-cosign/1\\\"]],\\\"content\\\":\\\"\\\"}\"}"));
  got = p_kestrin_ffi_kestrin_core_fn_method_kestrinapi_cosignsubmit(API, text_buffer(event), &st);
  CHECK(got.length == 0);
  expect_error(&st, 6, 409, "POST /api/dr/restore-image/cosign \xe2\x86\x92 409 stale");

  /* reportRestoreImage: five string members, an absent SHA-256 or version sent as "". */
  CHECK(peer_script("POST", "/api/dr/device-image",
                    "[{\"body\":\"{}\"},{\"body\":\"{}\"},{\"status\":500,\"body\":\"down\"}]"));
  p_kestrin_ffi_kestrin_core_fn_method_kestrinapi_reportrestoreimage(
      API, text_buffer("0b7c2f8e-1d2a-4c3b-9e8f-5a6b7c8d9e0f"), text_buffer("Desk \xc3\xa9"), text_buffer("macos"),
      optional_text(NULL), optional_text(NULL), &st);
  CHECK(st.code == 0);
  CHECK(received("POST", "/api/dr/device-image",
                 "{\"device_id\":\"0b7c2f8e-1d2a-4c3b-9e8f-5a6b7c8d9e0f\",\"device_name\":\"Desk \xc3\xa9\","
                 "\"image_sha256\":\"\",\"image_version\":\"\",\"platform\":\"macos\"}"));
  peer_control("POST", "/_peer/reset", "");
  CHECK(peer_script("POST", "/api/dr/device-image", "[{\"body\":\"{}\"},{\"status\":500,\"body\":\"down\"}]"));
  p_kestrin_ffi_kestrin_core_fn_method_kestrinapi_reportrestoreimage(
      API, text_buffer("d1"), text_buffer("Desk"), text_buffer("android"), optional_text("ab12"),
      optional_text("2026.12.1"), &st);
  CHECK(st.code == 0);
  CHECK(received("POST", "/api/dr/device-image",
                 "{\"device_id\":\"d1\",\"device_name\":\"Desk\",\"image_sha256\":\"ab12\",\"image_version\":"
                 "\"2026.12.1\",\"platform\":\"android\"}"));
  p_kestrin_ffi_kestrin_core_fn_method_kestrinapi_reportrestoreimage(
      API, text_buffer("d1"), text_buffer("Desk"), text_buffer("android"), optional_text(NULL), optional_text(NULL),
      &st);
  expect_error(&st, 6, 500, "POST /api/dr/device-image \xe2\x86\x92 500 down");

  p_kestrin_ffi_kestrin_core_fn_free_kestrinapi(api, &st);
  CHECK(st.code == 0 && frees[1] == 1);
  dlclose(lib);
  peer_stop();
  if (failures) fprintf(stderr, "%d failures\n", failures);
  return failures ? 1 : 0;
}
