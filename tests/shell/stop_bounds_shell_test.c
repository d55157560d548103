/* A shell whose listener hops to the UI thread and waits for it (DispatchQueue.main.sync, Android's run-and-wait,
 * Qt's BlockingQueuedConnection) while the UI thread tears the view down with the object's stop. For every exported
 * object with a listener and a stop, one row: each round starts the object against the tests' peers (the scripted
 * API server, the tests' two sshd, a device agent on the shell's frame sink, an outbox a shell thread writes to),
 * waits until a listener call on a thread of the library (or of the shell's own worker) has hopped and waits for
 * the UI thread, and then stops the object from the UI thread. The stop must return within its stated bound every
 * time; once it has returned no listener call may begin (the developer terminal's on_closed aside, which comes once,
 * last), and the listener's free entry comes after its last call. The hop is then run, and the object released.
 *
 * The rows run side by side, each on a UI thread of its own, against the test copy of the library with a bound of
 * 50 ms; the first row also runs a few rounds with the library's own 200 ms.
 *
 *   stop_bounds_shell_test TESTING_LIBRARY API_SERVER_JS
 *
 * KESTRIN_STOP_ROUNDS (default 45: a fault that shows one round in ten passes all of them less than once in a
 * hundred runs) sets the rounds per row, KESTRIN_STOP_ROWS picks rows whose name holds it. */
#include <dlfcn.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "kestrin_core.h"
#include "kestrin_testing.h"
#include "peer_server.h"
#include "shell_buffers.h"
#include "vesk_client_kit.h"

#include "shell_listeners.h" /* after the headers it builds on */

#include "shell_device_agent.h" /* after shell_listeners.h */

#define TEST_BOUND_MS 50
#define SLACK_MS 1000 /* a loaded machine only ever makes a stop later */
#define HOP_LIMIT_MS 20000

/* ---- one row: its object, its UI thread and what its listener saw */

typedef struct Row Row;
struct Row {
  const char* name;
  void* (*start)(Row*);         /* the object, its listener holding this row */
  void (*stop)(Row*, void*);    /* from the UI thread */
  void (*release)(Row*, void*); /* the shell's references to it and what it made */
  int never_waits;              /* the stop's bound is nothing: the developer terminal's */
  int bound_ms;                 /* the bound the library was told (the row's rounds, or 200 in the last few) */
  pthread_t ui;
  void* extra; /* what a row keeps beside its object */
  uint64_t id; /* a subscription's id */
  int hopped, ui_ran, stop_returned, calls_in, freed;
  int late_calls, after_free, freed_in_call, ended_calls;
  int rounds_done, slow_stops;
  long worst_stop_ms;
};

/* Every listener call of a row's object: counted, and the first on a thread other than the UI thread hops. */
static void heard(uint64_t handle) {
  Row* row = (Row*)(uintptr_t)handle;
  if (row == NULL) return;
  if (AT(row->freed)) ADD(row->after_free, 1);
  if (AT(row->stop_returned)) ADD(row->late_calls, 1);
  ADD(row->calls_in, 1);
  int expected = 0;
  if (!pthread_equal(pthread_self(), row->ui) &&
      __atomic_compare_exchange_n(&row->hopped, &expected, 1, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
    const long until = now_ms() + HOP_LIMIT_MS;
    while (!AT(row->ui_ran) && now_ms() < until) sleep_ms(1);
  }
  ADD(row->calls_in, -1);
}
static void listener_freed(uint64_t handle) {
  Row* row = (Row*)(uintptr_t)handle;
  if (row == NULL) return;
  if (AT(row->calls_in) > 0) ADD(row->freed_in_call, 1);
  SET(row->freed, 1);
}
/* The developer terminal's on_closed comes after its stop, once: it is not counted as a late call. */
static void terminal_closed(uint64_t handle, KestrinBuffer error, void* result, KestrinCallStatus* status) {
  (void)result, (void)status;
  drop(error);
  Row* row = (Row*)(uintptr_t)handle;
  if (AT(row->freed)) ADD(row->after_free, 1);
  ADD(row->ended_calls, 1);
}

static void register_tables(void) {
  static const KestrinCallbackTable_kestrin_core_DevTerminalListener dev = {no_args, no_args, terminal_closed,
                                                                            listener_freed};
  static const KestrinCallbackTable_kestrin_core_PrincipalMessagesWatcher watcher = {one_buffer, a_code,
                                                                                     listener_freed};
  LOAD(kestrin_ffi_kestrin_core_fn_init_callback_devterminallistener);
  LOAD(kestrin_ffi_kestrin_core_fn_init_callback_principalmessageswatcher);
  register_listener_tables(listener_freed);
  p_kestrin_ffi_kestrin_core_fn_init_callback_devterminallistener(&dev);
  p_kestrin_ffi_kestrin_core_fn_init_callback_principalmessageswatcher(&watcher);
}

static uint64_t listener_of(Row* row) { return (uint64_t)(uintptr_t)row; }

/* A server API client on the server's root, or below "/snap" (where the terminal's token carries a screen). A
 * method call consumes its receiver, as an object argument does: each call gets a clone. */
static void* api_for_base(int below_snap) {
  static void* apis[2];
  static void* (*clone_api)(void*, KestrinCallStatus*);
  static pthread_mutex_t once = PTHREAD_MUTEX_INITIALIZER;
  pthread_mutex_lock(&once);
  if (apis[below_snap] == NULL) {
    LOAD(kestrin_ffi_kestrin_core_fn_constructor_kestrinapi_create);
    LOAD_AS(clone_api, "kestrin_ffi_kestrin_core_fn_clone_kestrinapi");
    char base[96];
    snprintf(base, sizeof base, "%s%s", base_url, below_snap ? "/snap" : "");
    KestrinCallStatus st = fresh();
    apis[below_snap] = p_kestrin_ffi_kestrin_core_fn_constructor_kestrinapi_create(text_buffer(base), 1, &st);
  }
  pthread_mutex_unlock(&once);
  KestrinCallStatus st = fresh();
  return clone_api(apis[below_snap], &st);
}
static void* api_for(void) { return api_for_base(0); }

/* ---- the rows */

static void* socket_start(Row* row) {
  LOAD(kestrin_ffi_vesk_client_kit_fn_constructor_reconnectingsocket_new);
  LOAD(kestrin_ffi_vesk_client_kit_fn_clone_reconnectingsocket);
  LOAD(kestrin_ffi_vesk_client_kit_fn_method_reconnectingsocket_start);
  Bytes policy = fixed_backoff_policy();
  KestrinCallStatus st = fresh();
  void* socket = p_kestrin_ffi_vesk_client_kit_fn_constructor_reconnectingsocket_new(1, MAKE(policy), &st);
  p_kestrin_ffi_vesk_client_kit_fn_method_reconnectingsocket_start(
      p_kestrin_ffi_vesk_client_kit_fn_clone_reconnectingsocket(socket, &st), listener_of(row), &st);
  return socket;
}
static void socket_stop(Row* row, void* socket) {
  (void)row;
  call_on("kestrin_ffi_vesk_client_kit_fn_clone_reconnectingsocket",
          "kestrin_ffi_vesk_client_kit_fn_method_reconnectingsocket_stop", socket);
}
static void socket_release(Row* row, void* socket) {
  (void)row;
  release_object("kestrin_ffi_vesk_client_kit_fn_free_reconnectingsocket", socket);
}

static void* state_start(Row* row) {
  LOAD(kestrin_ffi_kestrin_core_fn_constructor_statestream_start);
  KestrinCallStatus st = fresh();
  return p_kestrin_ffi_kestrin_core_fn_constructor_statestream_start(api_for(), listener_of(row), &st);
}
static void state_stop(Row* row, void* stream) {
  (void)row;
  call_on("kestrin_ffi_kestrin_core_fn_clone_statestream", "kestrin_ffi_kestrin_core_fn_method_statestream_stop",
          stream);
}
static void state_release(Row* row, void* stream) {
  (void)row;
  release_object("kestrin_ffi_kestrin_core_fn_free_statestream", stream);
}

/* Below "/snap" the token's answer carries a screen, which the mint hands on before it connects. */
static void* terminal_start_on(Row* row, int below_snap) {
  LOAD(kestrin_ffi_kestrin_core_fn_constructor_terminalsession_create);
  LOAD(kestrin_ffi_kestrin_core_fn_clone_terminalsession);
  LOAD(kestrin_ffi_kestrin_core_fn_method_terminalsession_start);
  KestrinCallStatus st = fresh();
  void* terminal = p_kestrin_ffi_kestrin_core_fn_constructor_terminalsession_create(api_for_base(below_snap),
                                                                                    text_buffer("s1"), &st);
  p_kestrin_ffi_kestrin_core_fn_method_terminalsession_start(
      p_kestrin_ffi_kestrin_core_fn_clone_terminalsession(terminal, &st), listener_of(row), &st);
  return terminal;
}
static void* terminal_start(Row* row) { return terminal_start_on(row, 0); }
static void* terminal_snapshot_start(Row* row) { return terminal_start_on(row, 1); }
static void terminal_stop(Row* row, void* terminal) {
  (void)row;
  call_on("kestrin_ffi_kestrin_core_fn_clone_terminalsession",
          "kestrin_ffi_kestrin_core_fn_method_terminalsession_stop", terminal);
}
static void terminal_release(Row* row, void* terminal) {
  (void)row;
  release_object("kestrin_ffi_kestrin_core_fn_free_terminalsession", terminal);
}

static void* chat_start(Row* row) {
  LOAD(kestrin_ffi_kestrin_core_fn_constructor_chatstream_start);
  KestrinCallStatus st = fresh();
  return p_kestrin_ffi_kestrin_core_fn_constructor_chatstream_start(
      api_for(), text_buffer("claude1"), bytes_buffer("\0", 1), bytes_buffer("\0", 1), listener_of(row), 0, &st);
}
static void chat_stop(Row* row, void* stream) {
  (void)row;
  call_on("kestrin_ffi_kestrin_core_fn_clone_chatstream", "kestrin_ffi_kestrin_core_fn_method_chatstream_stop", stream);
}
static void chat_release(Row* row, void* stream) {
  (void)row;
  release_object("kestrin_ffi_kestrin_core_fn_free_chatstream", stream);
}

static void* push_start(Row* row) {
  LOAD(kestrin_ffi_kestrin_core_fn_constructor_pushlive_start);
  KestrinCallStatus st = fresh();
  return p_kestrin_ffi_kestrin_core_fn_constructor_pushlive_start(api_for(), listener_of(row), &st);
}
static void push_stop(Row* row, void* push) {
  (void)row;
  call_on("kestrin_ffi_kestrin_core_fn_clone_pushlive", "kestrin_ffi_kestrin_core_fn_method_pushlive_stop", push);
}
static void push_release(Row* row, void* push) {
  (void)row;
  release_object("kestrin_ffi_kestrin_core_fn_free_pushlive", push);
}

static void* watch_start(Row* row) {
  LOAD(kestrin_ffi_kestrin_core_fn_constructor_principalclient_new);
  LOAD(kestrin_ffi_kestrin_core_fn_clone_principalclient);
  LOAD(kestrin_ffi_kestrin_core_fn_method_principalclient_chat_messages);
  KestrinCallStatus st = fresh();
  void* client = row->extra;
  if (client == NULL) {
    client = row->extra = p_kestrin_ffi_kestrin_core_fn_constructor_principalclient_new(text_buffer(base_url), 1, &st);
  }
  return p_kestrin_ffi_kestrin_core_fn_method_principalclient_chat_messages(
      p_kestrin_ffi_kestrin_core_fn_clone_principalclient(client, &st), text_buffer("c1"), bytes_buffer("\0", 1),
      listener_of(row), &st);
}
static void watch_stop(Row* row, void* watch) {
  (void)row;
  call_on("kestrin_ffi_kestrin_core_fn_clone_principalwatch", "kestrin_ffi_kestrin_core_fn_method_principalwatch_stop",
          watch);
}
static void watch_release(Row* row, void* watch) {
  (void)row;
  release_object("kestrin_ffi_kestrin_core_fn_free_principalwatch", watch);
}

static void* dev_terminal_start(Row* row) {
  LOAD(kestrin_ffi_kestrin_core_fn_constructor_vtpane_new);
  LOAD(kestrin_ffi_kestrin_core_fn_func_probe_dev_terminal_open);
  KestrinCallStatus st = fresh();
  void* pane = p_kestrin_ffi_kestrin_core_fn_constructor_vtpane_new(80, 24, &st);
  return p_kestrin_ffi_kestrin_core_fn_func_probe_dev_terminal_open(pane, listener_of(row), &st);
}
static void dev_terminal_stop(Row* row, void* terminal) {
  (void)row;
  call_on("kestrin_ffi_kestrin_core_fn_clone_devterminal", "kestrin_ffi_kestrin_core_fn_method_devterminal_stop",
          terminal);
}
static void dev_terminal_release(Row* row, void* terminal) {
  (void)row;
  release_object("kestrin_ffi_kestrin_core_fn_free_devterminal", terminal);
}

/* The outbox: a shell thread of its own enqueues, and the listener hears each change on that thread. */
typedef struct {
  Row* row;
  void* outbox;
  int stop;
  pthread_t thread;
} Writer;
static void* write_entries(void* arg) {
  Writer* w = arg;
  KestrinBuffer (*enqueue)(void*, KestrinBuffer, KestrinBuffer, KestrinCallStatus*);
  void* (*clone)(void*, KestrinCallStatus*);
  LOAD_AS(enqueue, "kestrin_ffi_vesk_client_kit_fn_method_outbox_enqueue");
  LOAD_AS(clone, "kestrin_ffi_vesk_client_kit_fn_clone_outbox");
  for (int i = 0; i < 200 && !AT(w->stop); ++i) {
    KestrinCallStatus st = fresh();
    drop(enqueue(clone(w->outbox, &st), text_buffer("{\"n\":1}"), bytes_buffer("\0", 1), &st));
    if (st.code != 0) drop(st.error_buffer);
    sleep_ms(5);
  }
  return NULL;
}
static void* outbox_start(Row* row) {
  LOAD(kestrin_ffi_vesk_client_kit_fn_constructor_outbox_new);
  LOAD(kestrin_ffi_vesk_client_kit_fn_clone_outbox);
  LOAD(kestrin_ffi_vesk_client_kit_fn_method_outbox_subscribe);
  static int files;
  char file[700];
  snprintf(file, sizeof file, "%s/outbox-%d.json", work_dir, ADD(files, 1));
  KestrinCallStatus st = fresh();
  void* outbox = p_kestrin_ffi_vesk_client_kit_fn_constructor_outbox_new(text_buffer(file), &st);
  row->id = p_kestrin_ffi_vesk_client_kit_fn_method_outbox_subscribe(
      p_kestrin_ffi_vesk_client_kit_fn_clone_outbox(outbox, &st), listener_of(row), &st);
  Writer* w = calloc(1, sizeof *w);
  w->row = row;
  w->outbox = p_kestrin_ffi_vesk_client_kit_fn_clone_outbox(outbox, &st);
  pthread_create(&w->thread, NULL, write_entries, w);
  row->extra = w;
  return outbox;
}
static void outbox_stop(Row* row, void* outbox) {
  LOAD(kestrin_ffi_vesk_client_kit_fn_clone_outbox);
  LOAD(kestrin_ffi_vesk_client_kit_fn_method_outbox_unsubscribe);
  KestrinCallStatus st = fresh();
  p_kestrin_ffi_vesk_client_kit_fn_method_outbox_unsubscribe(p_kestrin_ffi_vesk_client_kit_fn_clone_outbox(outbox, &st),
                                                             row->id, &st);
}
static void outbox_release(Row* row, void* outbox) {
  Writer* w = row->extra;
  SET(w->stop, 1);
  pthread_join(w->thread, NULL);
  release_object("kestrin_ffi_vesk_client_kit_fn_free_outbox", w->outbox);
  free(w);
  row->extra = NULL;
  release_object("kestrin_ffi_vesk_client_kit_fn_free_outbox", outbox);
}

/* ---- the device agent on the shell's frame sink: each allowed call sends its result on a thread of its own */

static void agent_frame(void* agent, const char* frame) {
  void (*on_frame)(void*, KestrinBuffer, KestrinCallStatus*);
  void* (*clone)(void*, KestrinCallStatus*);
  LOAD_AS(on_frame, "kestrin_ffi_vesk_client_kit_fn_method_deviceagent_on_frame");
  LOAD_AS(clone, "kestrin_ffi_vesk_client_kit_fn_clone_deviceagent");
  KestrinCallStatus st = fresh();
  on_frame(clone(agent, &st), text_buffer(frame), &st);
  if (st.code != 0) drop(st.error_buffer);
}

/* An agent on the shell's sink with a search of its home folder allowed; then a call, whose thread sends its result
 * to the sink. The UI thread answers the prompt itself, so that its sends never hop. */
static void* agent_start(Row* row) {
  LOAD(kestrin_ffi_vesk_client_kit_fn_init_callback_deviceagentui);
  LOAD(kestrin_ffi_vesk_client_kit_fn_init_callback_framesink);
  LOAD(kestrin_ffi_vesk_client_kit_fn_constructor_devicekey_from_hex);
  LOAD(kestrin_ffi_vesk_client_kit_fn_constructor_deviceagent_new);
  LOAD(kestrin_ffi_vesk_client_kit_fn_clone_deviceagent);
  LOAD(kestrin_ffi_vesk_client_kit_fn_method_deviceagent_attach_sink);
  LOAD(kestrin_ffi_vesk_client_kit_fn_method_deviceagent_answer);
  LOAD(kestrin_ffi_vesk_client_kit_fn_method_deviceagent_live_consents);
  /* The sink's free entry is the row's to watch; the UI's, which goes with it, is not counted twice. */
  static const KestrinCallbackTable_vesk_client_kit_DeviceAgentUi ui = {ui_prompt, ui_text, ui_flag, ui_flag,
                                                                        ui_flag, free_nothing};
  static const KestrinCallbackTable_vesk_client_kit_FrameSink sink = {sink_send, listener_freed};
  p_kestrin_ffi_vesk_client_kit_fn_init_callback_deviceagentui(&ui);
  register_device_platform();
  p_kestrin_ffi_vesk_client_kit_fn_init_callback_framesink(&sink);

  static int agents;
  char home[700], state_dir[700], path[800];
  const int n = ADD(agents, 1);
  snprintf(home, sizeof home, "%s/home-%d", work_dir, n);
  snprintf(state_dir, sizeof state_dir, "%s/state-%d", work_dir, n);
  mkdir(home, 0700);
  snprintf(path, sizeof path, "%s/a.txt", home);
  FILE* f = fopen(path, "w");
  if (f) fclose(f);
  Bytes config = agent_config(home, state_dir);
  KestrinCallStatus st = fresh();
  void* key = p_kestrin_ffi_vesk_client_kit_fn_constructor_devicekey_from_hex(text_buffer(kDeviceSecret), &st);
  void* agent =
      p_kestrin_ffi_vesk_client_kit_fn_constructor_deviceagent_new(key, MAKE(config), 1, listener_of(row), &st);
  if (st.code != 0 || agent == NULL) return NULL;
  p_kestrin_ffi_vesk_client_kit_fn_method_deviceagent_attach_sink(
      p_kestrin_ffi_vesk_client_kit_fn_clone_deviceagent(agent, &st), listener_of(row), &st);

  char grant[1100];
  signed_grant(grant, sizeof grant);
  static char request[4096];
  consent_request(request, sizeof request, home, grant);
  agent_frame(agent, request);
  const uint8_t always[] = {0, 0, 0, 3};
  p_kestrin_ffi_vesk_client_kit_fn_method_deviceagent_answer(
      p_kestrin_ffi_vesk_client_kit_fn_clone_deviceagent(agent, &st), text_buffer("r1"), bytes_buffer(always, 4), &st);
  KestrinBuffer rows = p_kestrin_ffi_vesk_client_kit_fn_method_deviceagent_live_consents(
      p_kestrin_ffi_vesk_client_kit_fn_clone_deviceagent(agent, &st), &st);
  char consent[128] = {0};
  first_consent_id(rows, consent, sizeof consent);
  drop(rows);
  char call[1024];
  search_call(call, sizeof call, "k1", consent, home);
  agent_frame(agent, call);
  return agent;
}
static void agent_stop(Row* row, void* agent) {
  (void)row;
  call_on("kestrin_ffi_vesk_client_kit_fn_clone_deviceagent", "kestrin_ffi_vesk_client_kit_fn_method_deviceagent_stop",
          agent);
}
static void agent_release(Row* row, void* agent) {
  (void)row;
  release_object("kestrin_ffi_vesk_client_kit_fn_free_deviceagent", agent);
}

static Row rows[] = {
    {.name = "reconnecting socket", .start = socket_start, .stop = socket_stop, .release = socket_release},
    {.name = "state stream", .start = state_start, .stop = state_stop, .release = state_release},
    {.name = "terminal session", .start = terminal_start, .stop = terminal_stop, .release = terminal_release},
    {.name = "terminal session's snapshot from its mint",
     .start = terminal_snapshot_start,
     .stop = terminal_stop,
     .release = terminal_release},
    {.name = "chat stream", .start = chat_start, .stop = chat_stop, .release = chat_release},
    {.name = "push stream", .start = push_start, .stop = push_stop, .release = push_release},
    {.name = "principal message watch", .start = watch_start, .stop = watch_stop, .release = watch_release},
    {.name = "device agent's frame sink", .start = agent_start, .stop = agent_stop, .release = agent_release},
    {.name = "developer terminal",
     .start = dev_terminal_start,
     .stop = dev_terminal_stop,
     .release = dev_terminal_release,
     .never_waits = 1},
    {.name = "outbox subscription", .start = outbox_start, .stop = outbox_stop, .release = outbox_release},
};
#define ROWS (sizeof rows / sizeof rows[0])

/* ---- a row's UI thread: its rounds one after another */

static int rounds = 45;
static void (*set_listener_wait)(int32_t, KestrinCallStatus*);

static int wait_for(int* value, int limit_ms) {
  const long until = now_ms() + limit_ms;
  while (!AT(*value) && now_ms() < until) sleep_ms(1);
  return AT(*value);
}

static void one_round(Row* row) {
  SET(row->hopped, 0);
  SET(row->ui_ran, 0);
  SET(row->stop_returned, 0);
  SET(row->freed, 0);
  SET(row->ended_calls, 0);
  void* object = row->start(row);
  if (object == NULL) {
    fprintf(stderr, "%s: the object did not start\n", row->name);
    ++failures;
    return;
  }
  if (!wait_for(&row->hopped, 15000)) {
    fprintf(stderr, "%s: no listener call came to hop\n", row->name);
    ++failures;
    SET(row->ui_ran, 1);
    row->stop(row, object);
    row->release(row, object);
    return;
  }
  const long begun = now_ms();
  row->stop(row, object);
  const long took = now_ms() - begun;
  SET(row->stop_returned, 1);
  const long stated = row->never_waits ? 0 : row->bound_ms;
  if (took > row->worst_stop_ms) row->worst_stop_ms = took;
  if (took > stated + SLACK_MS) ADD(row->slow_stops, 1);
  SET(row->ui_ran, 1); /* the UI thread runs its queue: the hop returns */
  sleep_ms(30);
  row->release(row, object);
  if (!wait_for(&row->freed, 10000)) {
    fprintf(stderr, "%s: the listener was never freed\n", row->name);
    ++failures;
  }
  if (row->never_waits && AT(row->ended_calls) != 1) {
    fprintf(stderr, "%s: on_closed came %d times\n", row->name, AT(row->ended_calls));
    ++failures;
  }
  ++row->rounds_done;
}

static void* ui_thread(void* arg) {
  Row* row = arg;
  row->ui = pthread_self();
  for (int r = 0; r < rounds; ++r) one_round(row);
  return NULL;
}

static void report(const Row* row) {
  fprintf(stderr,
          "%-45s %3d rounds, bound %3d ms, slowest stop %4ld ms, slow %d, late calls %d, after free %d, "
          "freed in a call %d\n",
          row->name, row->rounds_done, row->never_waits ? 0 : row->bound_ms, row->worst_stop_ms, row->slow_stops,
          row->late_calls, row->after_free, row->freed_in_call);
  CHECK(row->rounds_done == rounds);
  CHECK(row->slow_stops == 0);
  CHECK(row->late_calls == 0);
  CHECK(row->after_free == 0);
  CHECK(row->freed_in_call == 0);
}

/* ---- the scripted server */

static int script_server(void) {
  const char* sse =
      "[{\"status\":200,\"headers\":[[\"content-type\",\"text/event-stream\"]],"
      "\"body\":\"data: {\\\"type\\\":\\\"gate\\\",\\\"m\\\":\\\"ab12\\\"}\\n\\n\",\"delay_ms\":0}]";
  return peer_script("POST", "/api/state-token", "[{\"status\":200,\"body\":\"{\\\"token\\\":\\\"t\\\"}\"}]") &&
         peer_script("POST", "/api/terminal-token",
                     "[{\"status\":200,\"body\":\"{\\\"token\\\":\\\"t\\\",\\\"snapshot\\\":\\\"\\\"}\"}]") &&
         peer_script("POST", "/snap/api/terminal-token",
                     "[{\"status\":200,\"body\":\"{\\\"token\\\":\\\"t\\\",\\\"snapshot\\\":\\\"a screen\\\"}\"}]") &&
         peer_script("GET", "/api/session-chat-stream", sse) && peer_script("GET", "/api/native-push/live", sse) &&
         peer_script("GET", "/api/principal/chat/stream", sse) &&
         strstr(peer_control("PUT", "/_peer/socket",
                             "{\"path\":\"/stop/socket\",\"connections\":[{\"frames\":[{\"text\":\"hello\"}]}]}"),
                "\"ok\":true") != NULL &&
         strstr(peer_control("PUT", "/_peer/socket",
                             "{\"path\":\"/api/state/ws\",\"connections\":[{\"frames\":[{\"text\":\"{\\\"type\\\":"
                             "\\\"hb\\\"}\"}]}]}"),
                "\"ok\":true") != NULL &&
         strstr(
             peer_control("PUT", "/_peer/socket", "{\"path\":\"/api/terminal/ws\",\"connections\":[{\"frames\":[]}]}"),
             "\"ok\":true") != NULL;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s TESTING_LIBRARY API_SERVER_JS\n", argv[0]);
    return 2;
  }
  if (getenv("KESTRIN_STOP_ROUNDS")) rounds = atoi(getenv("KESTRIN_STOP_ROUNDS"));
  const char* only = getenv("KESTRIN_STOP_ROWS");
  if (start_run("kestrin-stop-bounds-XXXXXX", argv[2], argv[1], "/stop/socket", script_server) != 0) return 1;
  register_tables();
  LOAD_AS(set_listener_wait, "kestrin_ffi_vesk_client_kit_fn_func_probe_listener_wait");
  KestrinCallStatus st = fresh();

  /* The library's own bound first, on the first row alone, a few rounds. */
  const int all_rounds = rounds;
  if (only == NULL || strstr(rows[0].name, only) != NULL) {
    rounds = 5;
    rows[0].bound_ms = 200;
    ui_thread(&rows[0]);
    report(&rows[0]);
    memset(&rows[0].late_calls, 0, sizeof rows[0] - offsetof(Row, late_calls));
  }
  rounds = all_rounds;
  set_listener_wait(TEST_BOUND_MS, &st);
  pthread_t threads[ROWS];
  int started[ROWS] = {0};
  for (size_t i = 0; i < ROWS; ++i) {
    if (only != NULL && strstr(rows[i].name, only) == NULL) continue;
    rows[i].bound_ms = TEST_BOUND_MS;
    started[i] = pthread_create(&threads[i], NULL, ui_thread, &rows[i]) == 0;
  }
  for (size_t i = 0; i < ROWS; ++i) {
    if (!started[i]) continue;
    pthread_join(threads[i], NULL);
    report(&rows[i]);
  }
  end_run();
  /* The library's threads may still be ending: the process leaves without running its exit handlers under them. */
  fflush(stderr);
  _exit(failures ? 1 : 0);
}
