/* Acts as a principal's app shell: dlopen and the generated headers only, against the scripted API server
 * (argv[2], started here on 127.0.0.1; scripted from here over its control paths).
 * Covers EmailAccount with the shell's SecretStore and AccountListener tables (a sign-in by code, the listener
 * told), its token source handed to PrincipalShell::new (the library calls its own token source: the shell's
 * TokenSource table never sees that handle, neither called nor freed), watch with the shell's list listener, open_chat and send with the shell's
 * view listener, and releasing the last handles: every stream and delivery thread ends and every listener handle
 * is freed. */
#include <dlfcn.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "kestrin_core.h"
#include "peer_server.h"
#include "shell_buffers.h"
#include "vesk_client_kit.h"

/* ---- the scripted server and its control paths */

/* One control request; the answer's status. */
static int control(const char* method, const char* path, const char* body) {
  return peer_status(peer_request(method, path, body));
}
/* How many times the needle stands in the server's request log. */
static int logged(const char* needle) {
  const char* all = peer_body(peer_request("GET", "/_peer/log", ""));
  int count = 0;
  for (const char* at = all; (at = strstr(at, needle)) != NULL; at += strlen(needle)) ++count;
  return count;
}

/* ---- the shell's tables */

static atomic_int frees[16]; /* counters the library's threads update */
static void* account_token = NULL; /* the library-made TokenSource, as the shell held it */
static atomic_int library_handle_seen = 0; /* calls of the shell's tables with that handle: none expected */
static int is_account_token(uint64_t handle) {
  return account_token != NULL && handle == (uint64_t)(uintptr_t)account_token;
}
static void free_handle(uint64_t handle) {
  if (is_account_token(handle)) {
    ++library_handle_seen;
    return;
  }
  if (handle < 16) ++frees[handle];
}

/* SecretStore (handle 1): two keys in memory. */
static char store_session[1024];
static char store_token[1024];
static int store_sets = 0;
static char* slot_of(KestrinBuffer key) {
  if (key.length == 13 && memcmp(key.data, "email_session", 13) == 0) return store_session;
  if (key.length == 15 && memcmp(key.data, "principal_token", 15) == 0) return store_token;
  return NULL;
}
static void store_get(uint64_t handle, KestrinBuffer key, KestrinBuffer* result, KestrinCallStatus* status) {
  (void)handle;
  (void)status;
  const char* value = slot_of(key);
  drop(key);
  Bytes out = {{0}, 0};
  if (value == NULL || value[0] == 0) {
    put_be(&out, 0, 1);
  } else {
    put_be(&out, 1, 1);
    put_str(&out, value);
  }
  *result = bytes_buffer(out.bytes, out.n);
}
static void store_set(uint64_t handle, KestrinBuffer key, KestrinBuffer value, void* result, KestrinCallStatus* status) {
  (void)handle;
  (void)result;
  (void)status;
  char* slot = slot_of(key);
  if (slot != NULL && value.length < 1024) {
    memcpy(slot, value.data, value.length);
    slot[value.length] = 0;
    ++store_sets;
  }
  drop(key);
  drop(value);
}
static void store_remove(uint64_t handle, KestrinBuffer key, void* result, KestrinCallStatus* status) {
  (void)handle;
  (void)result;
  (void)status;
  char* slot = slot_of(key);
  if (slot != NULL) slot[0] = 0;
  drop(key);
}

/* AccountListener (handle 2). */
static int signed_in_told = 0;
static void on_signed_in(uint64_t handle, int8_t signed_in, void* result, KestrinCallStatus* status) {
  (void)handle;
  (void)result;
  (void)status;
  if (signed_in == 1) ++signed_in_told;
}

/* TokenSource: the shell's own tokens only. */
static void token_slot(uint64_t handle, KestrinBuffer* result, KestrinCallStatus* status) {
  (void)status;
  if (is_account_token(handle)) ++library_handle_seen;
  *result = text_buffer("shell");
}

/* PrincipalShellListener (handle 3) and PrincipalChatViewListener (handle 4). */
static atomic_int chats_told = 0;
static atomic_int chat_told = 0;
static void on_chats(uint64_t handle, KestrinBuffer chats, void* result, KestrinCallStatus* status) {
  (void)handle;
  (void)result;
  (void)status;
  drop(chats);
  ++chats_told;
}
static void on_closed(uint64_t handle, int32_t code, void* result, KestrinCallStatus* status) {
  (void)handle;
  (void)code;
  (void)result;
  (void)status;
}
static void on_chat(uint64_t handle, KestrinBuffer snapshot, void* result, KestrinCallStatus* status) {
  (void)handle;
  (void)result;
  (void)status;
  drop(snapshot);
  ++chat_told;
}

static int wait_until(atomic_int* value, int at_least, int limit_ms) {
  for (int waited = 0; waited < limit_ms; waited += 20) {
    if (*value >= at_least) return 1;
    sleep_ms(20);
  }
  return *value >= at_least;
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
  snprintf(base, sizeof base, "http://127.0.0.1:%d", peer_port);
  char files_dir[] = "/tmp/kestrin-principal-app-XXXXXX";
  CHECK(mkdtemp(files_dir) != NULL);
  /* verify: 200 with a sign-in; sends: 200; the list socket: one state frame. */
  CHECK(control("PUT", "/_peer/script",
                "{\"method\":\"POST\",\"path\":\"/api/signin/email/verify\",\"answers\":[{\"status\":200,\"body\":"
                "\"{\\\"token\\\":\\\"TB\\\",\\\"pubkey\\\":\\\"pb\\\",\\\"issued_at\\\":1,\\\"expires_at\\\":"
                "9000000000,\\\"refresh_token\\\":\\\"RB\\\",\\\"refresh_expires_at\\\":9000000000}\"}]}") == 200);
  CHECK(control("PUT", "/_peer/script",
                "{\"method\":\"POST\",\"path\":\"/api/principal/chat/send\",\"answers\":[{\"status\":200,"
                "\"body\":\"{}\"}]}") == 200);
  CHECK(control("PUT", "/_peer/socket",
                "{\"path\":\"/api/principal/state/ws\",\"connections\":[{\"frames\":[{\"text\":"
                "\"{\\\"type\\\":\\\"state\\\",\\\"sessions\\\":[{\\\"name\\\":\\\"a\\\"}]}\"}]}]}") == 200);

  LOAD(kestrin_ffi_kestrin_core_fn_init_callback_secretstore);
  LOAD(kestrin_ffi_kestrin_core_fn_init_callback_accountlistener);
  LOAD(kestrin_ffi_vesk_client_kit_fn_init_callback_tokensource);
  LOAD(kestrin_ffi_kestrin_core_fn_init_callback_principalshelllistener);
  LOAD(kestrin_ffi_kestrin_core_fn_init_callback_principalchatviewlistener);
  static const KestrinCallbackTable_kestrin_core_SecretStore store = {store_get, store_set, store_remove, free_handle};
  static const KestrinCallbackTable_kestrin_core_AccountListener account_listener = {on_signed_in, free_handle};
  static const KestrinCallbackTable_vesk_client_kit_TokenSource tokens = {token_slot, free_handle};
  static const KestrinCallbackTable_kestrin_core_PrincipalShellListener list = {on_chats, on_closed, free_handle};
  static const KestrinCallbackTable_kestrin_core_PrincipalChatViewListener view_listener = {on_chat, free_handle};
  p_kestrin_ffi_kestrin_core_fn_init_callback_secretstore(&store);
  p_kestrin_ffi_kestrin_core_fn_init_callback_accountlistener(&account_listener);
  p_kestrin_ffi_vesk_client_kit_fn_init_callback_tokensource(&tokens);
  p_kestrin_ffi_kestrin_core_fn_init_callback_principalshelllistener(&list);
  p_kestrin_ffi_kestrin_core_fn_init_callback_principalchatviewlistener(&view_listener);
  KestrinCallStatus st = fresh();

  /* EmailAccount: signed out at start, signed in by code, the listener told, both keys kept. */
  LOAD(kestrin_ffi_kestrin_core_fn_constructor_emailaccount_new);
  LOAD(kestrin_ffi_kestrin_core_fn_clone_emailaccount);
  LOAD(kestrin_ffi_kestrin_core_fn_free_emailaccount);
  LOAD(kestrin_ffi_kestrin_core_fn_method_emailaccount_set_listener);
  LOAD(kestrin_ffi_kestrin_core_fn_method_emailaccount_verify_code);
  LOAD(kestrin_ffi_kestrin_core_fn_method_emailaccount_signed_in);
  LOAD(kestrin_ffi_kestrin_core_fn_method_emailaccount_token_source);
  Bytes device = {{0}, 0};
  put_str(&device, "dev-1");
  put_str(&device, "Phone");
  put_str(&device, "linux");
  void* account = p_kestrin_ffi_kestrin_core_fn_constructor_emailaccount_new(text_buffer(base), 1,
                                                                             bytes_buffer(device.bytes, device.n), &st);
  CHECK(st.code == 0 && account != NULL);
  Bytes listener_arg = {{0}, 0};
  put_be(&listener_arg, 1, 1);
  put_be(&listener_arg, 2, 8);
  p_kestrin_ffi_kestrin_core_fn_method_emailaccount_set_listener(
      p_kestrin_ffi_kestrin_core_fn_clone_emailaccount(account, &st), bytes_buffer(listener_arg.bytes, listener_arg.n),
      &st);
  CHECK(st.code == 0);
  CHECK(p_kestrin_ffi_kestrin_core_fn_method_emailaccount_signed_in(
            p_kestrin_ffi_kestrin_core_fn_clone_emailaccount(account, &st), &st) == 0);
  p_kestrin_ffi_kestrin_core_fn_method_emailaccount_verify_code(
      p_kestrin_ffi_kestrin_core_fn_clone_emailaccount(account, &st), text_buffer("b@x.io"), text_buffer("123456"), &st);
  CHECK(st.code == 0);
  CHECK(signed_in_told == 1 && store_sets == 2 && strstr(store_session, "\"refreshToken\":\"RB\"") != NULL);
  void* token = p_kestrin_ffi_kestrin_core_fn_method_emailaccount_token_source(
      p_kestrin_ffi_kestrin_core_fn_clone_emailaccount(account, &st), &st);
  CHECK(st.code == 0 && token != NULL);
  /* The shell may ask it through its exports, on a clone of its handle. */
  LOAD(kestrin_ffi_vesk_client_kit_fn_clone_tokensource);
  LOAD(kestrin_ffi_vesk_client_kit_fn_method_tokensource_token);
  KestrinBuffer asked = p_kestrin_ffi_vesk_client_kit_fn_method_tokensource_token(
      p_kestrin_ffi_vesk_client_kit_fn_clone_tokensource(token, &st), &st);
  CHECK(st.code == 0 && asked.length == 2 && memcmp(asked.data, "TB", 2) == 0);
  drop(asked);
  account_token = token;

  /* PrincipalShell over the account's token: the list and one chat. */
  LOAD(kestrin_ffi_kestrin_core_fn_constructor_principalshell_new);
  LOAD(kestrin_ffi_kestrin_core_fn_clone_principalshell);
  LOAD(kestrin_ffi_kestrin_core_fn_free_principalshell);
  LOAD(kestrin_ffi_kestrin_core_fn_method_principalshell_watch);
  LOAD(kestrin_ffi_kestrin_core_fn_method_principalshell_open_chat);
  LOAD(kestrin_ffi_kestrin_core_fn_method_principalchatview_send);
  LOAD(kestrin_ffi_kestrin_core_fn_clone_principalchatview);
  LOAD(kestrin_ffi_kestrin_core_fn_free_principalchatview);
  /* The shell's one reference to the token source goes to the constructor. */
  void* shell = p_kestrin_ffi_kestrin_core_fn_constructor_principalshell_new(
      text_buffer(base), text_buffer(files_dir), (uint64_t)(uintptr_t)token, &st);
  CHECK(st.code == 0 && shell != NULL);
  p_kestrin_ffi_kestrin_core_fn_method_principalshell_watch(p_kestrin_ffi_kestrin_core_fn_clone_principalshell(shell, &st),
                                                            3, &st);
  CHECK(st.code == 0);
  CHECK(wait_until(&chats_told, 1, 5000));
  void* view = p_kestrin_ffi_kestrin_core_fn_method_principalshell_open_chat(
      p_kestrin_ffi_kestrin_core_fn_clone_principalshell(shell, &st), text_buffer("a"), 4, &st);
  CHECK(st.code == 0 && view != NULL && chat_told >= 1);
  p_kestrin_ffi_kestrin_core_fn_method_principalchatview_send(
      p_kestrin_ffi_kestrin_core_fn_clone_principalchatview(view, &st), text_buffer("  hi "), &st);
  CHECK(st.code == 0);
  int sent = 0;
  for (int waited = 0; waited < 5000 && sent < 1; waited += 50, sleep_ms(50)) sent = logged("/api/principal/chat/send");
  CHECK(sent >= 1);
  CHECK(logged("\"TB\"") >= 1); /* the account's token went out with the requests */
  CHECK(logged("\"shell\"") == 0);

  /* Releasing the last handles: every thread ends within a few seconds and frees what it holds. */
  p_kestrin_ffi_kestrin_core_fn_free_principalchatview(view, &st);
  p_kestrin_ffi_kestrin_core_fn_free_principalshell(shell, &st);
  p_kestrin_ffi_kestrin_core_fn_free_emailaccount(account, &st);
  CHECK(st.code == 0);
  CHECK(wait_until(&frees[3], 1, 5000));
  CHECK(wait_until(&frees[4], 1, 5000));
  /* The account's core goes last, with the token source the shell's threads held. */
  CHECK(wait_until(&frees[1], 1, 5000));
  CHECK(wait_until(&frees[2], 1, 5000));
  sleep_ms(200); /* the threads' last steps after their last release, before the library is unloaded */
  CHECK(frees[1] == 1 && frees[2] == 1 && frees[3] == 1 && frees[4] == 1);
  CHECK(library_handle_seen == 0); /* released by the library itself */

  char outbox[128];
  snprintf(outbox, sizeof outbox, "%s/principal-outbox.json", files_dir);
  unlink(outbox);
  rmdir(files_dir);
  dlclose(lib);
  peer_stop();
  if (failures) fprintf(stderr, "%d failures\n", failures);
  return failures ? 1 : 0;
}
