/* A shell that uses libcurl itself, as app shells do, beside the library: dlopen and the generated headers only,
 * against the scripted API server (argv[2], on 127.0.0.1), which answers every unscripted request with 404.
 * Each row runs in a process of its own:
 *   - the library loaded first; the shell then sets curl up, makes a GET, and cleans up three times, one more than
 *     the library's set-ups: the shell's next GET answers, and so does the library's next login.
 *   - the shell sets curl up before it loads the library, with its own memory functions or with curl's: the
 *     library's login answers with the session token, and no block freed during the login still holds the token
 *     (the library's curl is its own, its set-up and its zeroing memory functions untouched by the shell's).
 * Crashing, or any answer missing, fails the row. Every block the program frees is zeroed; while a login is
 * watched, each is searched for the token first. */
#include <curl/curl.h>
#include <dlfcn.h>
#include <malloc.h>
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

/* ---- the freed-block watch */

static const char* watched_secret; /* while set, each freed block is searched for it */
static int blocks_holding;

static void search_and_zero(void* block, size_t size) {
  if (watched_secret != NULL && memmem(block, size, watched_secret, strlen(watched_secret)) != NULL) {
    ++blocks_holding;
  }
  memset(block, 0, size);
}

#if defined(__SANITIZE_ADDRESS__)
#define SHELL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SHELL_SANITIZED 1
#endif
#endif

#ifdef SHELL_SANITIZED
/* The sanitizer runtime's allocator hooks: the free hook runs before the block is released. */
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                              void (*free_hook)(const volatile void*));
size_t __sanitizer_get_allocated_size(const volatile void* block);
static void on_malloc(const volatile void* block, size_t size) {
  (void)block;
  (void)size;
}
static void on_free(const volatile void* block) {
  if (block != NULL) search_and_zero((void*)block, __sanitizer_get_allocated_size(block));
}
static void watch_frees(void) { __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free); }
#else
/* Every release in the process, the library's and its libcurl's included, passes here. */
void __libc_free(void* block);
void free(void* block) {
  if (block == NULL) return;
  search_and_zero(block, malloc_usable_size(block));
  __libc_free(block);
}
static void watch_frees(void) {}
#endif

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

#define TOKEN "st-shell-first-5d1e9b77c0aa4f3b"
#define PUBKEY "cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc"

/* The library's login answered with a session token: the token comes back, and no block freed on the way
 * holds it (the shell zeroes its copy of the answer before it frees it). */
static void watched_login(const char* base) {
  CHECK(peer_script("POST", "/api/principal/session",
                    "[{\"status\":200,\"body\":\"{\\\"expires_at\\\":9000000000,\\\"issued_at\\\":1,"
                    "\\\"pubkey\\\":\\\"" PUBKEY "\\\",\\\"token\\\":\\\"" TOKEN "\\\"}\"}]"));
  LOAD(kestrin_ffi_kestrin_core_fn_func_principal_login);
  KestrinBuffer url = text_buffer(base);
  KestrinBuffer product = text_buffer("VESK");
  KestrinCallStatus st = fresh();
  blocks_holding = 0;
  watched_secret = TOKEN;
  KestrinBuffer answer = p_kestrin_ffi_kestrin_core_fn_func_principal_login(url, 1, product, &st);
  CHECK(st.code == 0);
  CHECK(buffer_holds(answer, TOKEN));
  if (answer.data) memset(answer.data, 0, answer.length);
  drop(answer);
  watched_secret = NULL;
  if (blocks_holding != 0) fprintf(stderr, "%d freed blocks held the session token\n", blocks_holding);
  CHECK(blocks_holding == 0);
  peer_control("POST", "/_peer/reset", ""); /* the next row's logins are refused again */
}

/* shell_first: 0 the library first; 1 the shell's curl first, with its own memory functions; 2 with curl's. */
static int row(const char* library, int shell_first) {
  alarm(120); /* a hung row ends as a failure */
  watch_frees();
  if (shell_first == 1) {
    CHECK(curl_global_init_mem(CURL_GLOBAL_DEFAULT, shell_malloc, shell_free, shell_realloc, shell_strdup,
                               shell_calloc) == CURLE_OK);
  } else if (shell_first == 2) {
    CHECK(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK);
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

  if (shell_first) {
    CHECK(shell_get() == 404);
    library_login(base);
    watched_login(base);
    CHECK(shell_get() == 404);
    return failures ? 1 : 0;
  }
  library_login(base);
  CHECK(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK);
  CHECK(shell_get() == 404);
  for (int i = 0; i < 3; ++i) curl_global_cleanup();
  CHECK(shell_get() == 404);
  library_login(base);
  CHECK(shell_get() == 404);
  watched_login(base);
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
  const char* names[] = {"the library first, the shell's extra clean-ups",
                         "the shell's curl set up first, with its own memory functions",
                         "the shell's curl set up first, with curl's"};
  for (int shell_first = 0; shell_first < 3; ++shell_first) {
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
