/* Acts as an app shell: loads the library with dlopen and uses only the generated headers. */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kestrin_core.h"
#include "kestrin_testing.h"
#include "shell_buffers.h"
#include "vesk_client_kit.h"

/* Each export is resolved again from the library just opened, then called through pointers typed
   by the generated headers. CHECK only counts a failure and goes on, so later steps run on
   whatever an earlier one returned. A call expected to fail is followed by freeing its error
   buffer and taking a fresh status, so that no later check reads an old code. */
static void check_shipped(const char* path) {
  open_library(path);
  /* A missing export ends the process with exit code 1 here, before any check has run. */
  LOAD(kestrin_ffi_vesk_client_kit_contract_version);
  LOAD(kestrin_ffi_kestrin_core_contract_version);
  LOAD(kestrin_ffi_vesk_client_kit_fn_func_kit_version);
  LOAD(kestrin_ffi_vesk_client_kit_checksum_func_kit_version);
  LOAD(kestrin_ffi_vesk_client_kit_checksum_func_backoff_delay_ms);
  LOAD(kestrin_ffi_vesk_client_kit_checksum_func_stream_is_heartbeat);
  LOAD(kestrin_ffi_vesk_client_kit_checksum_func_review_prompt_should_ask);
  LOAD(kestrin_ffi_vesk_client_kit_buffer_alloc);
  LOAD(kestrin_ffi_vesk_client_kit_buffer_free);
  LOAD(kestrin_ffi_vesk_client_kit_buffer_from_bytes);
  LOAD(kestrin_ffi_vesk_client_kit_buffer_reserve);
  LOAD(kestrin_ffi_kestrin_core_buffer_free);
  LOAD(kestrin_ffi_vesk_client_kit_fn_func_ws_url);
  LOAD(kestrin_ffi_vesk_client_kit_fn_func_backoff_exponential_policy);
  LOAD(kestrin_ffi_vesk_client_kit_fn_func_backoff_delay_ms);
  LOAD(kestrin_ffi_vesk_client_kit_fn_func_review_prompt_record_moment);

  CHECK(p_kestrin_ffi_vesk_client_kit_contract_version() == 29);
  CHECK(p_kestrin_ffi_kestrin_core_contract_version() == 29);
  CHECK(p_kestrin_ffi_vesk_client_kit_checksum_func_kit_version() == 29046);
  CHECK(p_kestrin_ffi_vesk_client_kit_checksum_func_backoff_delay_ms() == 21542);
  CHECK(p_kestrin_ffi_vesk_client_kit_checksum_func_stream_is_heartbeat() == 10);
  CHECK(p_kestrin_ffi_vesk_client_kit_checksum_func_review_prompt_should_ask() == 65206);

  KestrinCallStatus st = fresh();
  KestrinBuffer version = p_kestrin_ffi_vesk_client_kit_fn_func_kit_version(&st);
  CHECK(st.code == 0);
  CHECK(buffer_is(version, "0.1.0", 5));
  p_kestrin_ffi_vesk_client_kit_buffer_free(version, &st);
  CHECK(st.code == 0);

  /* Buffers: a shell fills one and grows it. */
  KestrinBuffer b = p_kestrin_ffi_vesk_client_kit_buffer_alloc(4, &st);
  CHECK(st.code == 0 && b.length == 4 && b.data != NULL);
  /* Reserve takes the buffer by value and hands back its replacement, so b must be reassigned and
     the old copy not used again. The 10 is room beyond the present length: 4 + 10 gives the 14
     checked below, while the length stays 4. */
  b = p_kestrin_ffi_vesk_client_kit_buffer_reserve(b, 10, &st);
  CHECK(st.code == 0 && b.capacity >= 14 && b.length == 4);
  /* Allocated under one prefix and freed under the other: the two sets of exports must agree on
     how a buffer is allocated. */
  p_kestrin_ffi_kestrin_core_buffer_free(b, &st);
  CHECK(st.code == 0);
  KestrinBuffer zero = {0, 0, NULL};
  p_kestrin_ffi_vesk_client_kit_buffer_free(zero, &st);
  CHECK(st.code == 0);

  st = fresh();
  /* The cast comes before the shift because shifting a plain int by 63 is undefined. The size,
     2^63, is one more than a signed 64-bit integer holds, and must come back as code 2 with an
     empty buffer. */
  b = p_kestrin_ffi_vesk_client_kit_buffer_alloc((uint64_t)1 << 63, &st);
  CHECK(st.code == 2 && b.data == NULL && b.capacity == 0);
  p_kestrin_ffi_vesk_client_kit_buffer_free(st.error_buffer, &st);
  st = fresh();
  /* The pointer is valid, so only the negative length can be the reason for the refusal. */
  KestrinByteView negative = {-1, (const uint8_t*)"x"};
  b = p_kestrin_ffi_vesk_client_kit_buffer_from_bytes(negative, &st);
  CHECK(st.code == 2 && b.data == NULL);
  p_kestrin_ffi_vesk_client_kit_buffer_free(st.error_buffer, &st);
  st = fresh();
  /* A null pointer beside a nonzero size is refused, unlike the all-zero buffer above, which frees
     without error. */
  KestrinBuffer broken = {0, 3, NULL};
  p_kestrin_ffi_vesk_client_kit_buffer_free(broken, &st);
  CHECK(st.code == 2);
  p_kestrin_ffi_vesk_client_kit_buffer_free(st.error_buffer, &st);

  /* A string argument is the raw UTF-8 bytes. */
  st = fresh();
  const char* base = "https://h\xc3\xa9llo/";
  /* The length counts bytes, not characters: the accented letter takes two, so base is 15 bytes
     long. The expected result is 14, with one slash where the base's last and the path's first
     meet. */
  KestrinByteView base_view = {(int32_t)strlen(base), (const uint8_t*)base};
  KestrinByteView path_view = {2, (const uint8_t*)"/x"};
  KestrinBuffer url = p_kestrin_ffi_vesk_client_kit_fn_func_ws_url(
      p_kestrin_ffi_vesk_client_kit_buffer_from_bytes(base_view, &st),
      p_kestrin_ffi_vesk_client_kit_buffer_from_bytes(path_view, &st), &st);
  CHECK(st.code == 0 && buffer_is(url, "wss://h\xc3\xa9llo/x", 14));
  p_kestrin_ffi_vesk_client_kit_buffer_free(url, &st);

  /* A record result is its fields in order: 300, 3000, absent, 500, 8000, 0.0. */
  static const uint8_t policy[] = {0, 0, 0, 0, 0, 0, 1, 0x2c, 0, 0, 0, 0, 0, 0, 0x0b, 0xb8, 0,
                                   0, 0, 0, 0, 0, 0, 1, 0xf4, 0, 0, 0, 0, 0, 0, 0x1f, 0x40, 0,
                                   0, 0, 0, 0, 0, 0, 0};
  /* The numbers take eight bytes each, big-endian (0x01 0x2c is 300), and the absent field is a
     single zero byte, which makes 41 bytes in all. */
  KestrinBuffer p = p_kestrin_ffi_vesk_client_kit_fn_func_backoff_exponential_policy(&st);
  CHECK(st.code == 0 && buffer_is(p, policy, sizeof policy));
  /* The buffer the library wrote goes straight back in as an argument, so writing and reading a
     record are checked against each other. The call takes it over, hence no free of p afterwards. */
  CHECK(p_kestrin_ffi_vesk_client_kit_fn_func_backoff_delay_ms(p, 1000, 2, 0.5, &st) == 2000);
  CHECK(st.code == 0);

  /* A record argument with one byte too many names the argument and the byte left over. */
  uint8_t longer[sizeof policy + 1];
  /* A valid record is copied whole, so that the extra 42nd byte is the only thing wrong with it. */
  memcpy(longer, policy, sizeof policy);
  longer[sizeof policy] = 0;
  KestrinByteView longer_view = {(int32_t)sizeof longer, longer};
  st = fresh();
  /* The 0 returned on failure could also be read as a delay; only the status tells the two apart. */
  CHECK(p_kestrin_ffi_vesk_client_kit_fn_func_backoff_delay_ms(
            p_kestrin_ffi_vesk_client_kit_buffer_from_bytes(longer_view, &st), 1000, 2, 0.5, &st) == 0);
  const char* left_over = "Failed to convert arg 'policy': 1 byte left over in buffer after reading the value";
  /* With code 2 the error buffer holds the bare message, without the four-byte length that strings
     carry inside a record or sequence. */
  CHECK(st.code == 2 && buffer_is(st.error_buffer, left_over, strlen(left_over)));
  p_kestrin_ffi_vesk_client_kit_buffer_free(st.error_buffer, &st);

  /* A record with a sequence field, and a sequence argument. */
  static const uint8_t state[] = {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  static const uint8_t allowed[] = {0, 0, 0, 1, 0, 0, 0, 4, 'S', 'e', 'n', 't'};
  /* The same as state but for its sequence: the count after the first eight bytes goes from 0 to
     1, followed by length 4 and "Sent". That adds eight bytes, 24 to 32. */
  static const uint8_t recorded[] = {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 4, 'S', 'e', 'n', 't',
                                     0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  KestrinByteView state_view = {(int32_t)sizeof state, state};
  KestrinByteView allowed_view = {(int32_t)sizeof allowed, allowed};
  /* As an argument of its own the string has no length prefix, whereas the same word inside
     allowed has one. */
  KestrinByteView moment_view = {4, (const uint8_t*)"Sent"};
  st = fresh();
  KestrinBuffer r = p_kestrin_ffi_vesk_client_kit_fn_func_review_prompt_record_moment(
      p_kestrin_ffi_vesk_client_kit_buffer_from_bytes(state_view, &st),
      p_kestrin_ffi_vesk_client_kit_buffer_from_bytes(moment_view, &st),
      p_kestrin_ffi_vesk_client_kit_buffer_from_bytes(allowed_view, &st), &st);
  CHECK(st.code == 0 && buffer_is(r, recorded, sizeof recorded));
  p_kestrin_ffi_vesk_client_kit_buffer_free(r, &st);

  /* Plain dlsym, since LOAD would end the process on the very absence that is wanted here. */
  CHECK(dlsym(lib, "kestrin_ffi_vesk_client_kit_fn_func_probe_fail") == NULL); /* test-only exports stay out */
  CHECK(dlsym(lib, "kestrin_ffi_vesk_client_kit_future_complete_void") != NULL);
  dlclose(lib);
}

/* Needs the test copy of the library, whose probe exports the shipped one must lack. The free
   entry is loaded anew because the earlier pointers belonged to the library already closed. */
static void check_testing(const char* path) {
  open_library(path);
  LOAD(kestrin_ffi_vesk_client_kit_fn_func_probe_echo_bool);
  LOAD(kestrin_ffi_vesk_client_kit_fn_free_probecounter);
  LOAD(kestrin_ffi_vesk_client_kit_buffer_free);
  KestrinCallStatus st = fresh();
  /* A Boolean travels as one byte and 2 is neither of its values. The 0 returned looks like false,
     so the code and message are checked too. */
  CHECK(p_kestrin_ffi_vesk_client_kit_fn_func_probe_echo_bool(2, &st) == 0);
  const char* refusal = "Failed to convert arg 'value': unexpected byte for Boolean";
  CHECK(st.code == 2 && buffer_is(st.error_buffer, refusal, strlen(refusal)));
  p_kestrin_ffi_vesk_client_kit_buffer_free(st.error_buffer, &st);
  st = fresh();
  /* Freeing a null handle must be reported through the status, and its error buffer still has to
     be released. */
  p_kestrin_ffi_vesk_client_kit_fn_free_probecounter(NULL, &st);
  CHECK(st.code == 2);
  p_kestrin_ffi_vesk_client_kit_buffer_free(st.error_buffer, &st);
  dlclose(lib);
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s <libkestrin_core.so> <libkestrin_core_testing.so>\n", argv[0]);
    return 2;
  }
  /* The two checks run one after the other because both use the shared lib handle. Failures from
     both add up, giving exit code 1 for any failed check and 2 for wrong usage. */
  check_shipped(argv[1]);
  check_testing(argv[2]);
  if (failures == 0) printf("shell checks passed\n");
  return failures == 0 ? 0 : 1;
}
