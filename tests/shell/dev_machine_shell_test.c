/* The developer machine and its card seen from a shell: dlopen and the generated headers only. The card's
 * functions with states built by the shell (one with an index outside the enumeration), and a DevMachine over a
 * fresh folder: a sync without a refresh token, the cached state and the folder, each call on a clone. */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "kestrin_core.h"
#include "shell_buffers.h"
#include "vesk_client_kit.h"

/* Whether the buffer holds exactly these bytes; the buffer is released. */
static int holds(KestrinBuffer b, const void* bytes, size_t n) {
  /* A mismatch is printed before the release because the bytes are gone afterwards. The buffer is
     used up either way, so pass each one here only once. */
  const int same = buffer_is(b, bytes, n);
  /* The precision stops the print at the buffer's end, as no terminating zero is promised. A zero
     byte ends it sooner: a state of 0 0 0 2 shows its length, 4, and no text. */
  if (!same) fprintf(stderr, "buffer of %llu bytes: %.*s\n", (unsigned long long)b.length, (int)b.length, b.data);
  drop(b);
  return same;
}

static void token_slot(uint64_t handle, KestrinBuffer* result, KestrinCallStatus* status) {
  (void)handle;
  (void)status;
  *result = text_buffer("tok");
}
/* Handles are plain numbers here, so there is nothing to release. */
static void free_handle(uint64_t handle) { (void)handle; }

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  open_library(argv[1]);
  LOAD(kestrin_ffi_kestrin_core_fn_func_machine_next_sync_ms);
  LOAD(kestrin_ffi_kestrin_core_fn_func_machine_line);
  LOAD(kestrin_ffi_kestrin_core_fn_func_vesk_login_line);
  LOAD(kestrin_ffi_vesk_client_kit_fn_init_callback_tokensource);
  LOAD(kestrin_ffi_kestrin_core_fn_constructor_devmachine_new);
  LOAD(kestrin_ffi_kestrin_core_fn_clone_devmachine);
  LOAD(kestrin_ffi_kestrin_core_fn_free_devmachine);
  LOAD(kestrin_ffi_kestrin_core_fn_method_devmachine_sync);
  LOAD(kestrin_ffi_kestrin_core_fn_method_devmachine_cached);
  LOAD(kestrin_ffi_kestrin_core_fn_method_devmachine_folder);

  /* ---- the card */
  KestrinCallStatus st = fresh();
  /* A state travels as a four-byte big-endian index followed by its fields. Index 10 becomes 0 0 0
     10 and must come back as an error naming that value. */
  Bytes bad = {{0}, 0};
  put_be(&bad, 10, 4);
  p_kestrin_ffi_kestrin_core_fn_func_machine_next_sync_ms(bytes_buffer(bad.bytes, bad.n), 0, 0, &st);
  const char* want = "Failed to convert arg 'state': Invalid DevMachineState enum value: 10";
  CHECK(st.code != 0);
  CHECK(holds(st.error_buffer, want, strlen(want)));

  /* The refused call left its error in the status; without a fresh one the next checks would read
     the old code. */
  st = fresh();
  /* Index 5 carries two strings, and their order is part of the encoding. */
  Bytes pending = {{0}, 0};
  put_be(&pending, 5, 4);
  put_str(&pending, "SHA256:x");
  put_str(&pending, "owner");
  CHECK(p_kestrin_ffi_kestrin_core_fn_func_machine_next_sync_ms(bytes_buffer(pending.bytes, pending.n), 0, 0, &st) ==
        20000);
  CHECK(st.code == 0);
  KestrinBuffer line = p_kestrin_ffi_kestrin_core_fn_func_machine_line(bytes_buffer(pending.bytes, pending.n), 0, 0, &st);
  CHECK(st.code == 0);
  const char* orik = "This device needs approving before it can open your machine. Orik has been asked; this card "
                     "updates by itself.";
  /* The line is an optional string: flag byte 1, then the text with its length. */
  Bytes some = {{0}, 0};
  put_be(&some, 1, 1);
  put_str(&some, orik);
  CHECK(holds(line, some.bytes, some.n));

  Bytes not_developer = {{0}, 0};
  put_be(&not_developer, 3, 4);
  line = p_kestrin_ffi_kestrin_core_fn_func_machine_line(bytes_buffer(not_developer.bytes, not_developer.n), 1, 1, &st);
  CHECK(st.code == 0);
  /* An absent line is the single flag byte 0. The length is given by hand since strlen would count
     none. */
  CHECK(holds(line, "\0", 1));

  const char* login = "curl -fsSLo ~/vesk-login https://media.vesk.app/apps/vesk-login/vesk-login && sh ~/vesk-login "
                      "mosh a@b.c";
  /* The blanks around the address must be gone from the command. This result is bare text, with
     neither flag nor length. */
  CHECK(holds(p_kestrin_ffi_kestrin_core_fn_func_vesk_login_line(text_buffer(" a@b.c "), &st), login, strlen(login)));

  /* ---- a machine over a fresh folder */
  static const KestrinCallbackTable_vesk_client_kit_TokenSource tokens = {token_slot, free_handle};
  p_kestrin_ffi_vesk_client_kit_fn_init_callback_tokensource(&tokens);
  /* An array, not a pointer to a literal, because mkdtemp writes the final name into it. */
  char dir[] = "/tmp/kestrin-dev-machine-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  void* machine = p_kestrin_ffi_kestrin_core_fn_constructor_devmachine_new(
      text_buffer("http://127.0.0.1:1"), 7, text_buffer(dir), text_buffer("shell test"), &st);
  CHECK(st.code == 0 && machine != NULL);

  const uint8_t no_token[] = {0};
  const uint8_t needs_sign_in[] = {0, 0, 0, 2};
  const uint8_t unknown[] = {0, 0, 0, 1};
  /* The call is given a clone, so the original stays usable for the later calls and is freed once
     at the end. */
  KestrinBuffer state = p_kestrin_ffi_kestrin_core_fn_method_devmachine_sync(
      p_kestrin_ffi_kestrin_core_fn_clone_devmachine(machine, &st), bytes_buffer(no_token, 1), &st);
  CHECK(st.code == 0);
  CHECK(holds(state, needs_sign_in, 4));
  /* The cached state is still index 1 although the sync just answered index 2. */
  state = p_kestrin_ffi_kestrin_core_fn_method_devmachine_cached(p_kestrin_ffi_kestrin_core_fn_clone_devmachine(machine, &st), &st);
  CHECK(st.code == 0);
  CHECK(holds(state, unknown, 4));
  KestrinBuffer folder =
      p_kestrin_ffi_kestrin_core_fn_method_devmachine_folder(p_kestrin_ffi_kestrin_core_fn_clone_devmachine(machine, &st), &st);
  CHECK(holds(folder, dir, strlen(dir)));
  p_kestrin_ffi_kestrin_core_fn_free_devmachine(machine, &st);
  CHECK(st.code == 0);
  /* rmdir refuses a folder with entries, so its success is the proof. */
  CHECK(rmdir(dir) == 0); /* nothing was written into it */

  if (failures) fprintf(stderr, "%d failure(s)\n", failures);
  /* The count itself is not returned: an exit status keeps eight bits, and 256 failures would read
     as 0. */
  return failures ? 1 : 0;
}
