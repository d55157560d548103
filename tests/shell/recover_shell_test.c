/* Acts as an app shell for the recovery area: dlopen and the generated headers only. The first library is
 * the shipped one, the second its test copy; the third argument is the runbook fixture's folder and the
 * fourth says whether the build carries a runbook snapshot ("snapshot" or "no-snapshot"). */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kestrin_core.h"
#include "kestrin_testing.h"
#include "shell_buffers.h"

/* A fixture file; a text file's line ends are dropped. */
static size_t read_file(const char* dir, const char* name, uint8_t* into, size_t cap, int is_text) {
  char path[1024];
  snprintf(path, sizeof path, "%s/%s", dir, name);
  FILE* f = fopen(path, "rb");
  if (!f) {
    fprintf(stderr, "cannot read %s\n", path);
    exit(1);
  }
  size_t n = fread(into, 1, cap, f);
  fclose(f);
  while (is_text && n > 0 && (into[n - 1] == '\n' || into[n - 1] == '\r')) --n;
  return n;
}

/* A typed RecoverError::Failure with exactly this detail. */
static int is_failure(KestrinCallStatus* st, const char* detail) {
  Bytes expected = {{0}, 0};
  put_be(&expected, 1, 4);
  put_str(&expected, detail);
  int ok = st->code == 1 && st->error_buffer.length == expected.n &&
           memcmp(st->error_buffer.data, expected.bytes, expected.n) == 0;
  if (st->code != 0) {
    KestrinCallStatus ignored = fresh();
    release_buffer(st->error_buffer, &ignored);
  }
  return ok;
}

/* ---- the shell's key-value store: one value, and every call noted */

static char kv_calls[1024];
static int kv_frees = 0;
static char kv_value[128] = "";

static void kv_get(uint64_t handle, KestrinBuffer key, KestrinBuffer* result, KestrinCallStatus* status) {
  (void)status;
  KestrinCallStatus st = fresh();
  size_t at = strlen(kv_calls);
  snprintf(kv_calls + at, sizeof kv_calls - at, "get(%llu,%.*s);", (unsigned long long)handle, (int)key.length,
           (const char*)key.data);
  release_buffer(key, &st);
  Bytes answer = {{0}, 0};
  if (kv_value[0]) {
    put_be(&answer, 1, 1);
    put_str(&answer, kv_value);
  } else {
    put_be(&answer, 0, 1);
  }
  *result = MAKE(answer);
}
static void kv_put(uint64_t handle, KestrinBuffer key, KestrinBuffer value, void* result, KestrinCallStatus* status) {
  (void)result;
  (void)status;
  KestrinCallStatus st = fresh();
  size_t at = strlen(kv_calls);
  /* value: a tag byte, then a length-prefixed string when present */
  int present = value.length > 0 && value.data[0] == 1;
  snprintf(kv_calls + at, sizeof kv_calls - at, "put(%llu,%.*s,%.*s);", (unsigned long long)handle, (int)key.length,
           (const char*)key.data, present ? (int)value.length - 5 : 4,
           present ? (const char*)value.data + 5 : "none");
  release_buffer(key, &st);
  release_buffer(value, &st);
}
static void kv_free(uint64_t handle) {
  (void)handle;
  ++kv_frees;
}
static const KestrinCallbackTable_kestrin_core_KeyValueStore kv_table = {kv_get, kv_put, kv_free};

static void check_shipped(const char* path, int has_snapshot) {
  open_library(path);
  KestrinCallStatus st = fresh();
  LOAD(kestrin_ffi_kestrin_core_fn_func_runbook_open);
  LOAD(kestrin_ffi_kestrin_core_fn_func_runbook_open_embedded);

  /* runbook_open: an age file that is not one fails as a typed Failure with the age reader's words */
  Bytes sealed = {{0}, 0}, sig = {{0}, 0}, source = {{0}, 0};
  put_str(&sealed, "not an age file");
  put_str(&sig, "AAAA");
  put_be(&source, 1, 4); /* Snapshot */
  KestrinBuffer doc = p_kestrin_ffi_kestrin_core_fn_func_runbook_open(
      MAKE(sealed), MAKE(sig), text_buffer("AGE-SECRET-KEY-1QQQQ"), MAKE(source), &st);
  CHECK(st.code == 1 && st.error_buffer.length > 4 && st.error_buffer.data[3] == 1);
  CHECK(doc.length == 0);
  if (st.code != 0) release_buffer(st.error_buffer, &st);

  /* the shipped library carries no test snapshot */
  if (!has_snapshot) {
    st = fresh();
    p_kestrin_ffi_kestrin_core_fn_func_runbook_open_embedded(text_buffer("AGE-SECRET-KEY-1QQQQ"), &st);
    CHECK(is_failure(&st, "This build has no runbook snapshot configured."));
  }

  /* DisposabilityStore over the shell's KeyValueStore: new, load asks the store, snapshot, free */
  LOAD(kestrin_ffi_kestrin_core_fn_init_callback_keyvaluestore);
  LOAD(kestrin_ffi_kestrin_core_fn_constructor_disposabilitystore_new);
  LOAD(kestrin_ffi_kestrin_core_fn_method_disposabilitystore_load);
  LOAD(kestrin_ffi_kestrin_core_fn_method_disposabilitystore_snapshot);
  LOAD(kestrin_ffi_kestrin_core_fn_clone_disposabilitystore);
  LOAD(kestrin_ffi_kestrin_core_fn_free_disposabilitystore);
  p_kestrin_ffi_kestrin_core_fn_init_callback_keyvaluestore(&kv_table);
  st = fresh();
  void* store = p_kestrin_ffi_kestrin_core_fn_constructor_disposabilitystore_new(5, &st);
  CHECK(st.code == 0 && store != NULL);
  strcpy(kv_value, "not base64!");
  p_kestrin_ffi_kestrin_core_fn_method_disposabilitystore_load(
      p_kestrin_ffi_kestrin_core_fn_clone_disposabilitystore(store, &st), &st);
  CHECK(st.code == 0);
  CHECK(strcmp(kv_calls, "get(5,disposability_body);get(5,disposability_sig);") == 0);
  KestrinBuffer held = p_kestrin_ffi_kestrin_core_fn_method_disposabilitystore_snapshot(
      p_kestrin_ffi_kestrin_core_fn_clone_disposabilitystore(store, &st), &st);
  CHECK(st.code == 0 && held.length == 1 && held.data[0] == 0); /* none */
  release_buffer(held, &st);
  CHECK(kv_frees == 0);
  p_kestrin_ffi_kestrin_core_fn_free_disposabilitystore(store, &st);
  CHECK(st.code == 0 && kv_frees == 1); /* the store's reference to the shell's object went with it */
  dlclose(lib);
}

static void check_testing(const char* path, const char* fixture) {
  open_library(path);
  KestrinCallStatus st = fresh();
  static uint8_t file[4096], sig[256], key[128], identity[128];
  size_t file_n = read_file(fixture, "RECOVERY.md.age", file, sizeof file, 0);
  size_t sig_n = read_file(fixture, "RECOVERY.md.sig", sig, sizeof sig, 1);
  size_t key_n = read_file(fixture, "verify_key.txt", key, sizeof key, 1);
  size_t identity_n = read_file(fixture, "identity.txt", identity, sizeof identity, 1);

  /* The test-only export sets the fixture as the snapshot; runbook_open_embedded then opens it. */
  LOAD(kestrin_ffi_kestrin_core_fn_func_probe_runbook_snapshot);
  LOAD(kestrin_ffi_kestrin_core_fn_func_runbook_open_embedded);
  static uint8_t file_arg[4100];
  file_arg[0] = (uint8_t)(file_n >> 24);
  file_arg[1] = (uint8_t)(file_n >> 16);
  file_arg[2] = (uint8_t)(file_n >> 8);
  file_arg[3] = (uint8_t)file_n;
  memcpy(file_arg + 4, file, file_n);
  p_kestrin_ffi_kestrin_core_fn_func_probe_runbook_snapshot(bytes_buffer(file_arg, file_n + 4), bytes_buffer(sig, sig_n),
                                                            bytes_buffer(key, key_n), &st);
  CHECK(st.code == 0);
  KestrinBuffer doc = p_kestrin_ffi_kestrin_core_fn_func_runbook_open_embedded(bytes_buffer(identity, identity_n), &st);
  CHECK(st.code == 0);
  static const char expected_text[] = "# RECOVERY\n\nGenerated 2026-10-09T15:53:00Z\n";
  CHECK(doc.length > 4 + sizeof expected_text && memcmp(doc.data + 4, expected_text, sizeof expected_text - 1) == 0);
  release_buffer(doc, &st);

  /* A KeyValueStore the shell registers, handed back as a handle, is called through its exports. */
  LOAD(kestrin_ffi_kestrin_core_fn_init_callback_keyvaluestore);
  LOAD(kestrin_ffi_kestrin_core_fn_func_probe_handle_key_value_store);
  LOAD(kestrin_ffi_kestrin_core_fn_method_keyvaluestore_get_string);
  LOAD(kestrin_ffi_kestrin_core_fn_method_keyvaluestore_put_string);
  LOAD(kestrin_ffi_kestrin_core_fn_clone_keyvaluestore);
  LOAD(kestrin_ffi_kestrin_core_fn_free_keyvaluestore);
  p_kestrin_ffi_kestrin_core_fn_init_callback_keyvaluestore(&kv_table);
  kv_calls[0] = 0;
  kv_frees = 0;
  strcpy(kv_value, "42");
  void* kv = p_kestrin_ffi_kestrin_core_fn_func_probe_handle_key_value_store(9, &st);
  KestrinBuffer got = p_kestrin_ffi_kestrin_core_fn_method_keyvaluestore_get_string(
      p_kestrin_ffi_kestrin_core_fn_clone_keyvaluestore(kv, &st), text_buffer("device_id"), &st);
  CHECK(st.code == 0 && got.length == 7 && got.data[0] == 1 && memcmp(got.data + 5, "42", 2) == 0);
  release_buffer(got, &st);
  Bytes value = {{0}, 0}, none = {{0}, 0};
  put_be(&value, 1, 1);
  put_str(&value, "7");
  put_be(&none, 0, 1);
  p_kestrin_ffi_kestrin_core_fn_method_keyvaluestore_put_string(
      p_kestrin_ffi_kestrin_core_fn_clone_keyvaluestore(kv, &st), text_buffer("k"), MAKE(value), &st);
  CHECK(st.code == 0);
  p_kestrin_ffi_kestrin_core_fn_method_keyvaluestore_put_string(
      p_kestrin_ffi_kestrin_core_fn_clone_keyvaluestore(kv, &st), text_buffer("k"), MAKE(none), &st);
  CHECK(st.code == 0);
  CHECK(strcmp(kv_calls, "get(9,device_id);put(9,k,7);put(9,k,none);") == 0);
  CHECK(kv_frees == 0);
  p_kestrin_ffi_kestrin_core_fn_free_keyvaluestore(kv, &st);
  CHECK(kv_frees == 1);
  dlclose(lib);
}

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: %s SHIPPED_LIB TESTING_LIB FIXTURE_DIR snapshot|no-snapshot\n", argv[0]);
    return 2;
  }
  check_shipped(argv[1], strcmp(argv[4], "snapshot") == 0);
  check_testing(argv[2], argv[3]);
  if (failures) fprintf(stderr, "%d checks failed\n", failures);
  return failures ? 1 : 0;
}
