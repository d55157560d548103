/* What shell tests that start the library's threaded objects share: atomic access to what their threads see, a
 * monotonic clock, one listener slot per argument shape of the listener interfaces (each releases what it was
 * handed and passes the call to the test's own `heard`, which the test defines), the token source and socket
 * address slots, the tables that register them all, a reconnecting socket's fixed backoff policy, and the start and
 * end of a run against the scripted server in a work folder of its own. Include "shell_buffers.h" first. */
#ifndef KESTRIN_SHELL_LISTENERS_H
#define KESTRIN_SHELL_LISTENERS_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "peer_server.h"

#define LOAD_AS(var, name) *(void**)&(var) = load_symbol(name)
#define AT(v) __atomic_load_n(&(v), __ATOMIC_SEQ_CST)
#define SET(v, x) __atomic_store_n(&(v), (x), __ATOMIC_SEQ_CST)
#define ADD(v, x) __atomic_add_fetch(&(v), (x), __ATOMIC_SEQ_CST)

/* Calls a method that takes only its receiver (a clone of `object`) and the status. */
static inline void call_on(const char* clone_symbol, const char* method_symbol, void* object) {
  void* (*clone)(void*, KestrinCallStatus*);
  void (*method)(void*, KestrinCallStatus*);
  LOAD_AS(clone, clone_symbol);
  LOAD_AS(method, method_symbol);
  KestrinCallStatus st = fresh();
  method(clone(object, &st), &st);
  if (st.code != 0) drop(st.error_buffer);
}
/* Releases an object through its free entry, if there is one. */
static inline void release_object(const char* free_symbol, void* object) {
  void (*free_object)(void*, KestrinCallStatus*);
  LOAD_AS(free_object, free_symbol);
  KestrinCallStatus st = fresh();
  if (object) free_object(object, &st);
}

static inline long now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

/* Every listener call, by the handle the object was given; the test's own. */
static void heard(uint64_t handle);

static inline void free_nothing(uint64_t handle) { (void)handle; }

static inline void no_args(uint64_t handle, void* result, KestrinCallStatus* status) {
  (void)result, (void)status;
  heard(handle);
}
static inline void one_buffer(uint64_t handle, KestrinBuffer b, void* result, KestrinCallStatus* status) {
  (void)result, (void)status;
  drop(b);
  heard(handle);
}
static inline void two_buffers(uint64_t handle, KestrinBuffer a, KestrinBuffer b, void* result,
                               KestrinCallStatus* status) {
  (void)result, (void)status;
  drop(a);
  drop(b);
  heard(handle);
}
static inline void a_flag(uint64_t handle, int8_t flag, void* result, KestrinCallStatus* status) {
  (void)flag, (void)result, (void)status;
  heard(handle);
}
static inline void a_code(uint64_t handle, int32_t code, void* result, KestrinCallStatus* status) {
  (void)code, (void)result, (void)status;
  heard(handle);
}
static inline void a_status(uint64_t handle, uint16_t code, void* result, KestrinCallStatus* status) {
  (void)code, (void)result, (void)status;
  heard(handle);
}
static inline void items_slot(uint64_t handle, uint64_t version, KestrinBuffer items, void* result,
                              KestrinCallStatus* status) {
  (void)version, (void)result, (void)status;
  drop(items);
  heard(handle);
}
/* A frame sink that takes every frame. */
static inline void sink_send(uint64_t handle, KestrinBuffer frame, int8_t* result, KestrinCallStatus* status) {
  (void)status;
  drop(frame);
  heard(handle);
  *result = 1;
}

static inline void token_slot(uint64_t handle, KestrinBuffer* result, KestrinCallStatus* status) {
  (void)handle, (void)status;
  *result = text_buffer("token");
}
/* Where a reconnecting socket connects: the test sets it before it starts one. */
static char socket_url[128];
static inline void socket_url_slot(uint64_t handle, KestrinBuffer* result, KestrinCallStatus* status) {
  (void)handle, (void)status;
  *result = text_buffer(socket_url);
}

/* The token source, the socket address and the listeners of the socket, the state, terminal, chat and push streams
 * and the outbox, with the slots above and `freed_entry` as each listener's free entry. */
static inline void register_listener_tables(void (*freed_entry)(uint64_t)) {
  static KestrinCallbackTable_vesk_client_kit_TokenSource tokens;
  static KestrinCallbackTable_vesk_client_kit_ConnectUrl url;
  static KestrinCallbackTable_vesk_client_kit_SocketListener socket;
  static KestrinCallbackTable_kestrin_core_StateListener state;
  static KestrinCallbackTable_kestrin_core_TerminalListener terminal;
  static KestrinCallbackTable_kestrin_core_ChatListener chat;
  static KestrinCallbackTable_kestrin_core_PushLiveListener push;
  static KestrinCallbackTable_vesk_client_kit_OutboxListener outbox;
  tokens = (KestrinCallbackTable_vesk_client_kit_TokenSource){token_slot, free_nothing};
  url = (KestrinCallbackTable_vesk_client_kit_ConnectUrl){socket_url_slot, free_nothing};
  socket = (KestrinCallbackTable_vesk_client_kit_SocketListener){no_args, one_buffer, one_buffer,
                                                                 no_args, a_code,     freed_entry};
  state = (KestrinCallbackTable_kestrin_core_StateListener){one_buffer, no_args, freed_entry};
  terminal = (KestrinCallbackTable_kestrin_core_TerminalListener){one_buffer, a_flag, two_buffers, freed_entry};
  chat = (KestrinCallbackTable_kestrin_core_ChatListener){one_buffer, a_status, freed_entry};
  push = (KestrinCallbackTable_kestrin_core_PushLiveListener){one_buffer, a_status, freed_entry};
  outbox = (KestrinCallbackTable_vesk_client_kit_OutboxListener){items_slot, freed_entry};
  LOAD(kestrin_ffi_vesk_client_kit_fn_init_callback_tokensource);
  LOAD(kestrin_ffi_vesk_client_kit_fn_init_callback_connecturl);
  LOAD(kestrin_ffi_vesk_client_kit_fn_init_callback_socketlistener);
  LOAD(kestrin_ffi_kestrin_core_fn_init_callback_statelistener);
  LOAD(kestrin_ffi_kestrin_core_fn_init_callback_terminallistener);
  LOAD(kestrin_ffi_kestrin_core_fn_init_callback_chatlistener);
  LOAD(kestrin_ffi_kestrin_core_fn_init_callback_pushlivelistener);
  LOAD(kestrin_ffi_vesk_client_kit_fn_init_callback_outboxlistener);
  p_kestrin_ffi_vesk_client_kit_fn_init_callback_tokensource(&tokens);
  p_kestrin_ffi_vesk_client_kit_fn_init_callback_connecturl(&url);
  p_kestrin_ffi_vesk_client_kit_fn_init_callback_socketlistener(&socket);
  p_kestrin_ffi_kestrin_core_fn_init_callback_statelistener(&state);
  p_kestrin_ffi_kestrin_core_fn_init_callback_terminallistener(&terminal);
  p_kestrin_ffi_kestrin_core_fn_init_callback_chatlistener(&chat);
  p_kestrin_ffi_kestrin_core_fn_init_callback_pushlivelistener(&push);
  p_kestrin_ffi_vesk_client_kit_fn_init_callback_outboxlistener(&outbox);
}

/* BackoffPolicy: 300, 3000, fixed 50, 500, 8000, jitter 0. */
static inline Bytes fixed_backoff_policy(void) {
  Bytes policy = {{0}, 0};
  put_be(&policy, 300, 8);
  put_be(&policy, 3000, 8);
  put_be(&policy, 1, 1);
  put_be(&policy, 50, 8);
  put_be(&policy, 500, 8);
  put_be(&policy, 8000, 8);
  put_be(&policy, 0, 8);
  return policy;
}

static char base_url[64];
static char work_dir[512];

/* A work folder of its own under TMPDIR (`folder` ends in "XXXXXX"), the scripted server and the library started,
 * the server's address in `base_url` and in `socket_url` at `socket_path`, and the server scripted: 0 when all is
 * ready. */
static inline int start_run(const char* folder, const char* server_js, const char* library, const char* socket_path,
                            int (*script_server)(void)) {
  snprintf(work_dir, sizeof work_dir, "%s/%s", getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp", folder);
  if (mkdtemp(work_dir) == NULL) return 1;
  if (peer_and_library_start(server_js, library) != 0) return 1;
  load_buffer_functions();
  snprintf(base_url, sizeof base_url, "http://127.0.0.1:%d", peer_port);
  snprintf(socket_url, sizeof socket_url, "ws://127.0.0.1:%d%s", peer_port, socket_path);
  if (!script_server()) {
    fprintf(stderr, "the server took no script\n");
    peer_stop();
    return 1;
  }
  return 0;
}

/* The server stopped and the work folder removed; the failures told. */
static inline void end_run(void) {
  peer_stop();
  char command[700];
  snprintf(command, sizeof command, "rm -rf '%s'", work_dir);
  if (system(command) != 0) fprintf(stderr, "could not remove %s\n", work_dir);
  if (failures) fprintf(stderr, "%d failures\n", failures);
}

#endif
