/* A shell that opens the library, runs a live store for a moment and closes the library again, many times over:
 * each round starts the store (a connection attempt to a closed port), selects a session (a preference write),
 * hands it a state frame (a state save), stops and releases it, and calls dlclose while the store's threads are
 * still winding down. Nothing may crash, and at the end the last selection is on disk.
 *
 *   kestrin_store_unload_shell_test LIBRARY [ROUNDS]     ROUNDS defaults to KESTRIN_UNLOAD_ROUNDS, else 300
 *
 * Each round starts about eight short-lived threads, some 50 ms of processor time under the sanitizers: 300 rounds
 * keep CI's run short; KESTRIN_UNLOAD_ROUNDS=1000 is the full count. */
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "kestrin_core.h"
#include "shell_buffers.h"
#include "store_actions.h"
#include "vesk_client_kit.h"

/* A state frame that lists no session. */
static KestrinBuffer frame_action(void) {
  Bytes b = {{0}, 0};
  put_be(&b, 34, 4); /* Frame */
  put_str(&b, "state");
  put_be(&b, 0, 8);                               /* ts */
  for (int list = 0; list < 4; ++list) put_be(&b, 0, 4); /* sessions, labels, activity, last_sent */
  put_be(&b, 0, 1);                               /* focus */
  put_be(&b, 0, 4);                               /* models */
  put_be(&b, 0, 1);                               /* default_model */
  put_be(&b, 0, 4);                               /* task_sessions */
  put_be(&b, 0, 4);                               /* questions */
  return MAKE(b);
}

static int thread_count(void) {
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return -1;
  int n = 0;
  for (struct dirent* e; (e = readdir(tasks)) != NULL;)
    if (e->d_name[0] != '.') ++n;
  closedir(tasks);
  return n;
}

/* One round: open, run a store on `files`, release it, close. */
static void round_trip(const char* library, const char* files, const char* pick) {
  open_library(library);
  LOAD(kestrin_ffi_vesk_client_kit_fn_init_callback_tokensource);
  LOAD(kestrin_ffi_kestrin_core_fn_constructor_kestrinstore_new);
  LOAD(kestrin_ffi_kestrin_core_fn_method_kestrinstore_start);
  LOAD(kestrin_ffi_kestrin_core_fn_method_kestrinstore_dispatch);
  LOAD(kestrin_ffi_kestrin_core_fn_method_kestrinstore_stop);
  LOAD(kestrin_ffi_kestrin_core_fn_clone_kestrinstore);
  LOAD(kestrin_ffi_kestrin_core_fn_free_kestrinstore);
  static const KestrinCallbackTable_vesk_client_kit_TokenSource tokens = {token, no_free};
  p_kestrin_ffi_vesk_client_kit_fn_init_callback_tokensource(&tokens);
  KestrinCallStatus st = fresh();
  void* store = p_kestrin_ffi_kestrin_core_fn_constructor_kestrinstore_new(text_buffer("http://127.0.0.1:9"),
                                                                             text_buffer(files), 1, &st);
  CHECK(st.code == 0 && store != NULL);
  if (store) {
    p_kestrin_ffi_kestrin_core_fn_method_kestrinstore_start(p_kestrin_ffi_kestrin_core_fn_clone_kestrinstore(store, &st),
                                                            &st);
    CHECK(st.code == 0);
    p_kestrin_ffi_kestrin_core_fn_method_kestrinstore_dispatch(p_kestrin_ffi_kestrin_core_fn_clone_kestrinstore(store, &st),
                                                               select_action(pick), &st);
    CHECK(st.code == 0);
    p_kestrin_ffi_kestrin_core_fn_method_kestrinstore_dispatch(p_kestrin_ffi_kestrin_core_fn_clone_kestrinstore(store, &st),
                                                               frame_action(), &st);
    CHECK(st.code == 0);
    p_kestrin_ffi_kestrin_core_fn_method_kestrinstore_stop(p_kestrin_ffi_kestrin_core_fn_clone_kestrinstore(store, &st),
                                                           &st);
    p_kestrin_ffi_kestrin_core_fn_free_kestrinstore(store, &st);
  }
  CHECK(dlclose(lib) == 0);
  lib = NULL;
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const char* given = argc > 2 ? argv[2] : getenv("KESTRIN_UNLOAD_ROUNDS");
  const long rounds = given ? strtol(given, NULL, 10) : 300;
  char files[] = "/tmp/kestrin-unload-XXXXXX";
  if (!mkdtemp(files)) return 1;
  char pick[32] = "";
  for (long i = 0; i < rounds && !failures; ++i) {
    snprintf(pick, sizeof pick, "claude%ld", i);
    round_trip(argv[1], files, pick);
  }
  /* The library's threads wind down on their own (the loops within a second); the process ends after them. */
  for (int waited = 0; waited < 1000 && thread_count() > 1; ++waited) sleep_ms(10);
  CHECK(thread_count() == 1);

  char path[4096], text[32] = "";
  snprintf(path, sizeof path, "%s/cache/pref-selected.txt", files);
  FILE* f = fopen(path, "r");
  if (f) {
    if (!fgets(text, sizeof text, f)) text[0] = 0;
    fclose(f);
  }
  CHECK(strcmp(text, pick) == 0);
  char rm[4200];
  snprintf(rm, sizeof rm, "rm -rf '%s'", files);
  if (system(rm) != 0) fprintf(stderr, "could not remove %s\n", files);
  fprintf(stderr, "%ld rounds\n", rounds);
  if (failures) fprintf(stderr, "%d failures\n", failures);
  return failures ? 1 : 0;
}
