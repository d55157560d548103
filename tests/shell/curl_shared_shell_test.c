/* A shell that uses libcurl itself, as app shells do, beside the library: dlopen and the generated headers only,
 * against the scripted API server (argv[2], on 127.0.0.1), which answers every unscripted request with 404.
 * Each row runs in a process of its own:
 *   - the library loaded first; the shell then sets curl up, makes a GET, and cleans up three times, one more than
 *     the library's two set-ups: curl falls back to its own malloc and free and is set up again without the
 *     library's memory functions. The shell's next GET answers, and so does the library's next login.
 *   - the shell sets curl up (with its own memory functions) before it loads the library: both answer.
 * Crashing, or any answer missing, fails the row. */
#include <curl/curl.h>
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

static void free_handle(uint64_t handle) { (void)handle; }
static void pubkey_slot(uint64_t handle, KestrinBuffer* result, KestrinCallStatus* status) {
  (void)handle;
  (void)status;
  *result = text_buffer("abababababababababababababababababababababababababababababababab");
}
static void sign_slot(uint64_t handle, KestrinBuffer unsigned_event, KestrinBuffer* result, KestrinCallStatus* status) {
  (void)handle;
  (void)status;
  KestrinCallStatus st = fresh();
  release_buffer(unsigned_event, &st);
  *result = text_buffer("{\"id\":\"00\",\"kind\":27235}");
}

/* The shell's own memory functions, as a shell with allocation accounting of its own has. */
static void* shell_malloc(size_t size) { return malloc(size); }
static void shell_free(void* p) { free(p); }
static void* shell_realloc(void* p, size_t size) { return realloc(p, size); }
static char* shell_strdup(const char* s) { return strdup(s); }
static void* shell_calloc(size_t n, size_t size) { return calloc(n, size); }

static size_t drop_body(char* data, size_t size, size_t count, void* user) {
  (void)data;
  (void)user;
  return size * count;
}

/* The shell's own GET of an unscripted path: the status, 0 when none came. */
static long shell_get(void) {
  char url[96];
  snprintf(url, sizeof url, "http://127.0.0.1:%d/shell/own", peer_port);
  CURL* easy = curl_easy_init();
  if (easy == NULL) return 0;
  curl_easy_setopt(easy, CURLOPT_URL, url);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, drop_body);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, 20L);
  long status = 0;
  if (curl_easy_perform(easy) == CURLE_OK) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(easy);
  return status;
}

/* The library's login: refused by the server (404), told as a typed error. */
static void library_login(const char* base) {
  KestrinCallStatus st = fresh();
  LOAD(kestrin_ffi_kestrin_core_fn_func_principal_login);
  KestrinBuffer token = p_kestrin_ffi_kestrin_core_fn_func_principal_login(text_buffer(base), 1, text_buffer("VESK"), &st);
  CHECK(token.length == 0);
  expect_error(&st, 9, -1, "login refused (404): not scripted");
}

static int row(const char* library, int shell_first) {
  alarm(120); /* a hung row ends as a failure */
  if (shell_first) {
    CHECK(curl_global_init_mem(CURL_GLOBAL_DEFAULT, shell_malloc, shell_free, shell_realloc, shell_strdup,
                               shell_calloc) == CURLE_OK);
  }
  lib = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  load_buffer_functions();
  LOAD(kestrin_ffi_vesk_client_kit_fn_init_callback_nostrsigner);
  static const KestrinCallbackTable_vesk_client_kit_NostrSigner signer = {pubkey_slot, sign_slot, free_handle};
  p_kestrin_ffi_vesk_client_kit_fn_init_callback_nostrsigner(&signer);
  char base[64];
  snprintf(base, sizeof base, "http://127.0.0.1:%d/", peer_port);

  library_login(base);
  if (!shell_first) {
    CHECK(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK);
    CHECK(shell_get() == 404);
    for (int i = 0; i < 3; ++i) curl_global_cleanup();
  }
  CHECK(shell_get() == 404);
  library_login(base);
  CHECK(shell_get() == 404);
  library_login(base);
  return failures ? 1 : 0;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s libkestrin_core.so api_server.js\n", argv[0]);
    return 2;
  }
  if (peer_start(argv[2]) <= 0) {
    fprintf(stderr, "the API server did not start\n");
    return 1;
  }
  const char* names[] = {"the library first, the shell's extra clean-ups", "the shell's curl set up first"};
  for (int shell_first = 0; shell_first < 2; ++shell_first) {
    fflush(stderr);
    pid_t child = fork();
    if (child == 0) _exit(row(argv[1], shell_first));
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fprintf(stderr, "row \"%s\" failed (status %d%s)\n", names[shell_first], status,
              WIFSIGNALED(status) ? ", a signal" : "");
      ++failures;
    }
  }
  peer_stop();
  if (failures) fprintf(stderr, "%d failures\n", failures);
  return failures ? 1 : 0;
}
