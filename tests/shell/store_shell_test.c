/* The session store's exports seen from a shell: the 13 checksums the shells were built against, the free
 * functions, and an action number out of range refused with the argument's name. */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "kestrin_core.h"
#include "shell_buffers.h"
#include "vesk_client_kit.h"

/* Takes the library's path and the fixture store's directory, and returns 2 when either is
   missing. The checksums come first, then two functions that need no store, then one dispatch that
   has to fail. Buffers the library returns are freed here through its own free function; buffers
   passed in as arguments are not freed here after the call. */
int main(int argc, char** argv) {
  if (argc < 3) return 2;
  open_library(argv[1]);
  static const Checksum sums[] = {
      {"kestrin_ffi_kestrin_core_checksum_constructor_kestrinstore_new", 0xeb64},
      {"kestrin_ffi_kestrin_core_checksum_constructor_kestrinstore_fixture", 0xaed0},
      {"kestrin_ffi_kestrin_core_checksum_method_kestrinstore_dispatch", 0x8bed},
      {"kestrin_ffi_kestrin_core_checksum_method_kestrinstore_snapshot", 0x3325},
      {"kestrin_ffi_kestrin_core_checksum_method_kestrinstore_start", 0x98da},
      {"kestrin_ffi_kestrin_core_checksum_method_kestrinstore_stop", 0x4603},
      {"kestrin_ffi_kestrin_core_checksum_method_kestrinstore_subscribe", 0x1413},
      {"kestrin_ffi_kestrin_core_checksum_method_kestrinstore_unsubscribe", 0xe24f},
      {"kestrin_ffi_kestrin_core_checksum_method_kestrinstore_fixture_effect_count", 0x0f17},
      {"kestrin_ffi_kestrin_core_checksum_method_kestrinlistener_on_state", 0x6564},
      {"kestrin_ffi_kestrin_core_checksum_func_shows_chat", 0xcf02},
      {"kestrin_ffi_kestrin_core_checksum_func_close_down_prompt", 0x87e3},
      {"kestrin_ffi_kestrin_core_checksum_func_kestrin_core_version", 0x7f5e},
  };
  CHECK_CHECKSUMS(sums);

  LOAD(kestrin_ffi_vesk_client_kit_buffer_from_bytes);
  LOAD(kestrin_ffi_vesk_client_kit_buffer_free);
  LOAD(kestrin_ffi_kestrin_core_fn_func_kestrin_core_version);
  LOAD(kestrin_ffi_kestrin_core_fn_func_close_down_prompt);
  KestrinCallStatus st = {0};
  KestrinBuffer version = p_kestrin_ffi_kestrin_core_fn_func_kestrin_core_version(&st);
  /* The length is tested before memcmp, so a shorter buffer fails the check without being read
     past its end. */
  CHECK(st.code == 0 && version.length == 5 && memcmp(version.data, "0.1.0", 5) == 0);
  p_kestrin_ffi_vesk_client_kit_buffer_free(version, &st);
  KestrinBuffer prompt = p_kestrin_ffi_kestrin_core_fn_func_close_down_prompt(&st);
  /* Only the byte count is pinned: a rewording that keeps 188 bytes passes, one that adds a single
     byte fails. */
  CHECK(st.code == 0 && prompt.length == 188);
  p_kestrin_ffi_vesk_client_kit_buffer_free(prompt, &st);

  /* Action number 51 on a fixture store: refused before anything happens, naming the argument. */
  LOAD(kestrin_ffi_kestrin_core_fn_constructor_kestrinstore_fixture);
  LOAD(kestrin_ffi_kestrin_core_fn_method_kestrinstore_dispatch);
  LOAD(kestrin_ffi_kestrin_core_fn_free_kestrinstore);
  LOAD(kestrin_ffi_kestrin_core_fn_clone_kestrinstore);
  const char* dir = argv[2];
  KestrinBuffer dir_arg =
      p_kestrin_ffi_vesk_client_kit_buffer_from_bytes((KestrinByteView){(int32_t)strlen(dir), (const uint8_t*)dir}, &st);
  void* store = p_kestrin_ffi_kestrin_core_fn_constructor_kestrinstore_fixture(dir_arg, &st);
  CHECK(st.code == 0 && store != NULL);
  if (store) {
    /* The action number is four bytes, highest first, so 0, 0, 0, 51 reads as 51; no fields follow
       it. */
    static const uint8_t bad[] = {0, 0, 0, 51};
    KestrinBuffer action = p_kestrin_ffi_vesk_client_kit_buffer_from_bytes((KestrinByteView){4, bad}, &st);
    /* The expected failure gets a status of its own, so its error code does not end up in `st`,
       which the clone and the later frees use. */
    KestrinCallStatus call = {0};
    /* Dispatch is given a clone, which leaves `store` itself to be freed at the end of the block. */
    p_kestrin_ffi_kestrin_core_fn_method_kestrinstore_dispatch(p_kestrin_ffi_kestrin_core_fn_clone_kestrinstore(store, &st),
                                                               action, &call);
    CHECK(call.code != 0);
    const char* expected = "Failed to convert arg 'action': Invalid Action enum value: 51";
    /* memmem finds the message anywhere in the buffer and needs no terminating zero, so bytes
       around the text do not matter. */
    CHECK(call.error_buffer.length >= strlen(expected) &&
          memmem(call.error_buffer.data, call.error_buffer.length, expected, strlen(expected)) != NULL);
    if (call.error_buffer.data) p_kestrin_ffi_vesk_client_kit_buffer_free(call.error_buffer, &st);
    p_kestrin_ffi_kestrin_core_fn_free_kestrinstore(store, &st);
  }
  if (failures) fprintf(stderr, "%d failures\n", failures);
  /* The count is reduced to 0 or 1 because an exit status keeps only eight bits: 256 failures
     would read as success. */
  return failures ? 1 : 0;
}
