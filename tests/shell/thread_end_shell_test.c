/* A shell whose runtime ends a thread inside a callback, as CPython's finalization does with pthread_exit when a
 * thread calls into the interpreter after it began (and a shell that cancels its own thread in a call). For each
 * family whose listener the library calls, one row: the listener's first call on a thread that is not the test's
 * main thread calls pthread_exit. The thread must unwind through the library and go: the process does not abort
 * ("FATAL: exception not rethrown", "terminate called"), the listener's free entry is never called on the ended
 * thread, and the object can still be stopped and released from the main thread, within a second. Where the ended
 * thread was a shell thread inside an exported call (an outbox's enqueue, a store's dispatch), the object serves the
 * next call as before.
 *
 *   thread_end_shell_test LIBRARY API_SERVER_JS */
#include <dlfcn.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "kestrin_core.h"
#include "peer_server.h"
#include "shell_buffers.h"
#include "vesk_client_kit.h"

#include "shell_listeners.h" /* after the headers it builds on */

static pthread_t main_thread;

/* What one row's listener saw. Its handle is the row's. */
typedef struct {
  const char* name;
  int ended;            /* a call ended its thread */
  pthread_t ended_on;   /* that thread */
  int freed_on_ended;   /* the free entry came on the ended thread */
  int calls;
} Seen;

static Seen* seen_of(uint64_t handle) { return (Seen*)(uintptr_t)handle; }

/* The runtime's end of a thread that calls in: the first call on any thread but the main one. */
static void heard(uint64_t handle) {
  Seen* s = seen_of(handle);
  if (s == NULL) return;
  __atomic_add_fetch(&s->calls, 1, __ATOMIC_SEQ_CST);
  if (pthread_equal(pthread_self(), main_thread)) return;
  int expected = 0;
  if (__atomic_compare_exchange_n(&s->ended, &expected, 1, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
    s->ended_on = pthread_self();
    pthread_exit(NULL);
  }
}
static void freed(uint64_t handle) {
  Seen* s = seen_of(handle);
  if (s == NULL) return;
  if (AT(s->ended) && pthread_equal(pthread_self(), s->ended_on)) __atomic_add_fetch(&s->freed_on_ended, 1, __ATOMIC_SEQ_CST);
}
static void register_tables(void) {
  static const KestrinCallbackTable_kestrin_core_KestrinListener store = {one_buffer, freed};
  LOAD(kestrin_ffi_kestrin_core_fn_init_callback_kestrinlistener);
  register_listener_tables(freed);
  p_kestrin_ffi_kestrin_core_fn_init_callback_kestrinlistener(&store);
}

static uint64_t handle_of(Seen* s) { return (uint64_t)(uintptr_t)s; }

/* Calls a method that takes only its receiver (a clone: a call consumes it), then releases the object. */
static long stop_and_release(const char* type, const char* stop_method, void* object) {
  char name[160];
  void* (*clone)(void*, KestrinCallStatus*);
  void (*method)(void*, KestrinCallStatus*);
  void (*free_object)(void*, KestrinCallStatus*);
  snprintf(name, sizeof name, "%s_fn_clone_%s", strstr(type, "kestrin_core") ? "kestrin_ffi_kestrin_core"
                                                                          : "kestrin_ffi_vesk_client_kit",
           strchr(type, ':') + 1);
  LOAD_AS(clone, name);
  snprintf(name, sizeof name, "%s_fn_free_%s", strstr(type, "kestrin_core") ? "kestrin_ffi_kestrin_core"
                                                                         : "kestrin_ffi_vesk_client_kit",
           strchr(type, ':') + 1);
  LOAD_AS(free_object, name);
  const long begun = now_ms();
  KestrinCallStatus st = fresh();
  if (stop_method != NULL) {
    LOAD_AS(method, stop_method);
    method(clone(object, &st), &st);
  }
  free_object(object, &st);
  return now_ms() - begun;
}

static void* api(void) {
  static void* made;
  LOAD(kestrin_ffi_kestrin_core_fn_constructor_kestrinapi_create);
  LOAD(kestrin_ffi_kestrin_core_fn_clone_kestrinapi);
  KestrinCallStatus st = fresh();
  if (made == NULL) made = p_kestrin_ffi_kestrin_core_fn_constructor_kestrinapi_create(text_buffer(base_url), 1, &st);
  return p_kestrin_ffi_kestrin_core_fn_clone_kestrinapi(made, &st);
}

static int wait_ended(Seen* s) {
  const long until = now_ms() + 15000;
  while (!AT(s->ended) && now_ms() < until) sleep_ms(5);
  sleep_ms(100); /* the thread's way out */
  return AT(s->ended);
}

static void judge(Seen* s, long stop_ms) {
  fprintf(stderr, "%-40s ended %d, calls %d, freed on the ended thread %d, stop and release %ld ms\n", s->name,
          AT(s->ended), AT(s->calls), AT(s->freed_on_ended), stop_ms);
  CHECK(AT(s->ended) == 1);
  CHECK(AT(s->freed_on_ended) == 0);
  CHECK(stop_ms < 1000 + 1000);
}

/* ---- the library's threads */

static void socket_row(void) {
  static Seen s = {.name = "reconnecting socket's thread"};
  LOAD(kestrin_ffi_vesk_client_kit_fn_constructor_reconnectingsocket_new);
  LOAD(kestrin_ffi_vesk_client_kit_fn_clone_reconnectingsocket);
  LOAD(kestrin_ffi_vesk_client_kit_fn_method_reconnectingsocket_start);
  Bytes policy = fixed_backoff_policy();
  KestrinCallStatus st = fresh();
  void* socket = p_kestrin_ffi_vesk_client_kit_fn_constructor_reconnectingsocket_new(1, MAKE(policy), &st);
  p_kestrin_ffi_vesk_client_kit_fn_method_reconnectingsocket_start(
      p_kestrin_ffi_vesk_client_kit_fn_clone_reconnectingsocket(socket, &st), handle_of(&s), &st);
  wait_ended(&s);
  judge(&s, stop_and_release("vesk_client_kit:reconnectingsocket",
                             "kestrin_ffi_vesk_client_kit_fn_method_reconnectingsocket_stop", socket));
}

static void state_row(void) {
  static Seen s = {.name = "state stream's socket thread"};
  LOAD(kestrin_ffi_kestrin_core_fn_constructor_statestream_start);
  KestrinCallStatus st = fresh();
  void* stream = p_kestrin_ffi_kestrin_core_fn_constructor_statestream_start(api(), handle_of(&s), &st);
  wait_ended(&s);
  judge(&s, stop_and_release("kestrin_core:statestream", "kestrin_ffi_kestrin_core_fn_method_statestream_stop", stream));
}

static void terminal_row(void) {
  static Seen s = {.name = "terminal session's mint and socket"};
  LOAD(kestrin_ffi_kestrin_core_fn_constructor_terminalsession_create);
  LOAD(kestrin_ffi_kestrin_core_fn_clone_terminalsession);
  LOAD(kestrin_ffi_kestrin_core_fn_method_terminalsession_start);
  KestrinCallStatus st = fresh();
  void* terminal = p_kestrin_ffi_kestrin_core_fn_constructor_terminalsession_create(api(), text_buffer("s1"), &st);
  p_kestrin_ffi_kestrin_core_fn_method_terminalsession_start(
      p_kestrin_ffi_kestrin_core_fn_clone_terminalsession(terminal, &st), handle_of(&s), &st);
  wait_ended(&s);
  judge(&s, stop_and_release("kestrin_core:terminalsession", "kestrin_ffi_kestrin_core_fn_method_terminalsession_stop",
                             terminal));
}

static void chat_row(void) {
  static Seen s = {.name = "chat stream's thread"};
  LOAD(kestrin_ffi_kestrin_core_fn_constructor_chatstream_start);
  KestrinCallStatus st = fresh();
  void* stream = p_kestrin_ffi_kestrin_core_fn_constructor_chatstream_start(
      api(), text_buffer("claude1"), bytes_buffer("\0", 1), bytes_buffer("\0", 1), handle_of(&s), 0, &st);
  wait_ended(&s);
  judge(&s, stop_and_release("kestrin_core:chatstream", "kestrin_ffi_kestrin_core_fn_method_chatstream_stop", stream));
}

static void push_row(void) {
  static Seen s = {.name = "push stream's thread"};
  LOAD(kestrin_ffi_kestrin_core_fn_constructor_pushlive_start);
  KestrinCallStatus st = fresh();
  void* push = p_kestrin_ffi_kestrin_core_fn_constructor_pushlive_start(api(), handle_of(&s), &st);
  wait_ended(&s);
  judge(&s, stop_and_release("kestrin_core:pushlive", "kestrin_ffi_kestrin_core_fn_method_pushlive_stop", push));
}

/* ---- shell threads inside an exported call */

typedef struct {
  void* object;
  int returned;
} CallArg;

static void* enqueue_on_a_shell_thread(void* arg) {
  CallArg* a = arg;
  KestrinBuffer (*enqueue)(void*, KestrinBuffer, KestrinBuffer, KestrinCallStatus*);
  void* (*clone)(void*, KestrinCallStatus*);
  LOAD_AS(enqueue, "kestrin_ffi_vesk_client_kit_fn_method_outbox_enqueue");
  LOAD_AS(clone, "kestrin_ffi_vesk_client_kit_fn_clone_outbox");
  KestrinCallStatus st = fresh();
  drop(enqueue(clone(a->object, &st), text_buffer("{\"n\":1}"), bytes_buffer("\0", 1), &st));
  SET(a->returned, 1);
  return NULL;
}

static void outbox_row(void) {
  static Seen s = {.name = "shell thread in an outbox's enqueue"};
  LOAD(kestrin_ffi_vesk_client_kit_fn_constructor_outbox_new);
  LOAD(kestrin_ffi_vesk_client_kit_fn_clone_outbox);
  LOAD(kestrin_ffi_vesk_client_kit_fn_method_outbox_subscribe);
  LOAD(kestrin_ffi_vesk_client_kit_fn_method_outbox_enqueue);
  LOAD(kestrin_ffi_vesk_client_kit_fn_method_outbox_load);
  char file[700];
  snprintf(file, sizeof file, "%s/outbox.json", work_dir);
  KestrinCallStatus st = fresh();
  void* outbox = p_kestrin_ffi_vesk_client_kit_fn_constructor_outbox_new(text_buffer(file), &st);
  p_kestrin_ffi_vesk_client_kit_fn_method_outbox_subscribe(p_kestrin_ffi_vesk_client_kit_fn_clone_outbox(outbox, &st),
                                                           handle_of(&s), &st);
  CallArg a = {outbox, 0};
  pthread_t t;
  pthread_create(&t, NULL, enqueue_on_a_shell_thread, &a);
  pthread_join(t, NULL);
  CHECK(AT(a.returned) == 0); /* the call never came back: its thread ended inside it */
  /* The outbox serves the next call: its locks were let go on the way out. */
  const int calls_before = AT(s.calls);
  drop(p_kestrin_ffi_vesk_client_kit_fn_method_outbox_enqueue(p_kestrin_ffi_vesk_client_kit_fn_clone_outbox(outbox, &st),
                                                              text_buffer("{\"n\":2}"), bytes_buffer("\0", 1), &st));
  CHECK(st.code == 0);
  KestrinBuffer items = p_kestrin_ffi_vesk_client_kit_fn_method_outbox_load(
      p_kestrin_ffi_vesk_client_kit_fn_clone_outbox(outbox, &st), &st);
  CHECK(st.code == 0 && buffer_holds(items, "{\"n\":1}") && buffer_holds(items, "{\"n\":2}"));
  drop(items);
  CHECK(AT(s.calls) > calls_before);
  judge(&s, stop_and_release("vesk_client_kit:outbox", NULL, outbox));
}

static void* dispatch_on_a_shell_thread(void* arg) {
  CallArg* a = arg;
  void (*dispatch)(void*, KestrinBuffer, KestrinCallStatus*);
  void* (*clone)(void*, KestrinCallStatus*);
  LOAD_AS(dispatch, "kestrin_ffi_kestrin_core_fn_method_kestrinstore_dispatch");
  LOAD_AS(clone, "kestrin_ffi_kestrin_core_fn_clone_kestrinstore");
  static const uint8_t tick[] = {0, 0, 0, 36};
  KestrinCallStatus st = fresh();
  dispatch(clone(a->object, &st), bytes_buffer(tick, sizeof tick), &st);
  SET(a->returned, 1);
  return NULL;
}

static void store_row(const char* fixtures) {
  static Seen s = {.name = "shell thread in a store's dispatch"};
  LOAD(kestrin_ffi_kestrin_core_fn_constructor_kestrinstore_fixture);
  LOAD(kestrin_ffi_kestrin_core_fn_clone_kestrinstore);
  LOAD(kestrin_ffi_kestrin_core_fn_method_kestrinstore_subscribe);
  LOAD(kestrin_ffi_kestrin_core_fn_method_kestrinstore_dispatch);
  KestrinCallStatus st = fresh();
  void* store = p_kestrin_ffi_kestrin_core_fn_constructor_kestrinstore_fixture(text_buffer(fixtures), &st);
  if (st.code != 0 || store == NULL) {
    fprintf(stderr, "no fixture store\n");
    ++failures;
    return;
  }
  p_kestrin_ffi_kestrin_core_fn_method_kestrinstore_subscribe(p_kestrin_ffi_kestrin_core_fn_clone_kestrinstore(store, &st),
                                                              handle_of(&s), &st);
  CallArg a = {store, 0};
  pthread_t t;
  pthread_create(&t, NULL, dispatch_on_a_shell_thread, &a);
  pthread_join(t, NULL);
  CHECK(AT(a.returned) == 0);
  const int calls_before = AT(s.calls);
  static const uint8_t tick[] = {0, 0, 0, 36};
  p_kestrin_ffi_kestrin_core_fn_method_kestrinstore_dispatch(p_kestrin_ffi_kestrin_core_fn_clone_kestrinstore(store, &st),
                                                             bytes_buffer(tick, sizeof tick), &st);
  CHECK(st.code == 0);
  CHECK(AT(s.calls) > calls_before); /* the next dispatch is delivered as before */
  judge(&s, stop_and_release("kestrin_core:kestrinstore", NULL, store));
}

/* ---- the scripted server */

static int script_server(void) {
  const char* sse = "[{\"status\":200,\"headers\":[[\"content-type\",\"text/event-stream\"]],"
                    "\"body\":\"data: {\\\"type\\\":\\\"gate\\\",\\\"m\\\":\\\"ab12\\\"}\\n\\n\"}]";
  return peer_script("POST", "/api/state-token", "[{\"status\":200,\"body\":\"{\\\"token\\\":\\\"t\\\"}\"}]") &&
         peer_script("POST", "/api/terminal-token",
                     "[{\"status\":200,\"body\":\"{\\\"token\\\":\\\"t\\\",\\\"snapshot\\\":\\\"a screen\\\"}\"}]") &&
         peer_script("GET", "/api/session-chat-stream", sse) && peer_script("GET", "/api/native-push/live", sse) &&
         strstr(peer_control("PUT", "/_peer/socket",
                             "{\"path\":\"/ended/socket\",\"connections\":[{\"frames\":[{\"text\":\"hello\"}]}]}"),
                "\"ok\":true") != NULL &&
         strstr(peer_control("PUT", "/_peer/socket",
                             "{\"path\":\"/api/state/ws\",\"connections\":[{\"frames\":[{\"text\":\"{\\\"type\\\":"
                             "\\\"hb\\\"}\"}]}]}"),
                "\"ok\":true") != NULL;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s LIBRARY API_SERVER_JS FIXTURE_FOLDER\n", argv[0]);
    return 2;
  }
  main_thread = pthread_self();
  if (start_run("kestrin-thread-end-XXXXXX", argv[2], argv[1], "/ended/socket", script_server) != 0) return 1;
  register_tables();
  socket_row();
  state_row();
  terminal_row();
  chat_row();
  push_row();
  outbox_row();
  store_row(argv[3]);
  end_run();
  return failures ? 1 : 0;
}
