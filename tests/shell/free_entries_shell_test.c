/* A free entry (the callback that releases a listener, a sink or a token source) is a callback like any other. For
 * every exported object that releases or replaces a shell's callback inside one of its calls, one row: the outbox's
 * unsubscribe, the device agent's attach_sink (the sink it replaces), the e-mail account's set_listener (the
 * listener it replaces) and the session store's unsubscribe. Each round a worker thread of the shell makes that call,
 * and the free entry of the callback it lets go either
 *  - hops to the UI thread and waits for it, while the UI thread calls the same object (the outbox enqueues, the
 *    agent is handed a ping or Stop everything, the account signs out, the store dispatches): that call must return
 *    within its bound; or
 *  - calls back into the same object on the releasing thread (the outbox's load and the unsubscribe of a sibling,
 *    a ping to the agent, set_listener and signed_in on the account, a dispatch and a sibling's unsubscribe on the
 *    store): the releasing call must return within its bound.
 * A call that waits behind a lock held around the free entry waits for the hop's own limit (20 s), so the hop gives
 * up: that, not the clock, tells such a call from one a busy machine made slow; calling back on the same thread it
 * waits for ever: a round that has not ended 60 s after it began ends the test. The faults show in every round, so
 * each row runs a few.
 *
 *   free_entries_shell_test LIBRARY SESSIONS_FIXTURE_DIR
 *
 * KESTRIN_FREE_ROWS picks rows whose name holds it. */
#include <dlfcn.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kestrin_core.h"
#include "shell_buffers.h"
#include "vesk_client_kit.h"

#include "shell_listeners.h" /* after the headers it builds on */

#include "shell_device_agent.h" /* after shell_listeners.h */
#include "store_actions.h"

#define ROUNDS 3
#define CALL_BOUND_MS 1000 /* a call of the object's own, whose work is a file written or a frame answered */
#define SLACK_MS 4000      /* a loaded machine only ever makes a call later */
#define HOP_LIMIT_MS 20000 /* a hop that is never run gives up: a call stuck behind it shows as held up, not hung */
#define ROUND_LIMIT_MS 60000

enum Shape { NOTHING = 0, HOP = 1, BACK = 2 };

typedef struct Row Row;
/* One callback handed to a row's object: its handle points here. */
typedef struct {
  Row* row;
  int shape;
  int freed;
} Entry;

struct Row {
  const char* name;
  void (*setup)(Row*);
  void (*release)(Row*);  /* on the worker: the call that lets the round's entry go */
  void (*ui_call)(Row*);  /* on the UI thread, while the entry's free entry waits for it */
  void (*back_call)(Row*); /* inside the entry's free entry */
  void (*teardown)(Row*);
  void* object;
  void* extra;
  uint64_t id, sibling;
  Entry entries[2 * ROUNDS + 8];
  int next_entry;
  Entry* current; /* the callback the round lets go */
  pthread_t ui;
  int hopped, ui_ran, released;
  long release_ms;
  int late_ui_calls, late_releases, unfreed, rounds_done, hops_given_up;
  long worst_ui_ms, worst_release_ms;
};

static Entry* new_entry(Row* row) {
  Entry* e = &row->entries[row->next_entry++ % (int)(sizeof row->entries / sizeof row->entries[0])];
  e->row = row;
  e->shape = NOTHING;
  SET(e->freed, 0);
  return e;
}
static uint64_t handle_of(Entry* e) { return (uint64_t)(uintptr_t)e; }

/* Every listener call: nothing to do but take it. */
static void heard(uint64_t handle) { (void)handle; }

static void entry_freed(uint64_t handle) {
  Entry* e = (Entry*)(uintptr_t)handle;
  if (e == NULL || e->row == NULL) return;
  Row* row = e->row;
  if (e->shape == HOP && !pthread_equal(pthread_self(), row->ui)) {
    SET(row->hopped, 1);
    const long until = now_ms() + HOP_LIMIT_MS;
    while (!AT(row->ui_ran) && now_ms() < until) sleep_ms(1);
    if (!AT(row->ui_ran)) ADD(row->hops_given_up, 1); /* the UI thread's call waited for this free entry */
  } else if (e->shape == BACK) {
    row->back_call(row);
  }
  SET(e->freed, 1);
}

/* ---- the outbox: unsubscribe lets the round's listener go */

static void* outbox_clone(void* outbox) {
  LOAD(kestrin_ffi_vesk_client_kit_fn_clone_outbox);
  KestrinCallStatus st = fresh();
  return p_kestrin_ffi_vesk_client_kit_fn_clone_outbox(outbox, &st);
}
static uint64_t outbox_subscribe(Row* row, Entry* e) {
  LOAD(kestrin_ffi_vesk_client_kit_fn_method_outbox_subscribe);
  KestrinCallStatus st = fresh();
  return p_kestrin_ffi_vesk_client_kit_fn_method_outbox_subscribe(outbox_clone(row->object), handle_of(e), &st);
}
static void outbox_unsubscribe(Row* row, uint64_t id) {
  LOAD(kestrin_ffi_vesk_client_kit_fn_method_outbox_unsubscribe);
  KestrinCallStatus st = fresh();
  p_kestrin_ffi_vesk_client_kit_fn_method_outbox_unsubscribe(outbox_clone(row->object), id, &st);
}
static void outbox_setup(Row* row) {
  LOAD(kestrin_ffi_vesk_client_kit_fn_init_callback_outboxlistener);
  LOAD(kestrin_ffi_vesk_client_kit_fn_constructor_outbox_new);
  static const KestrinCallbackTable_vesk_client_kit_OutboxListener listener = {items_slot, entry_freed};
  p_kestrin_ffi_vesk_client_kit_fn_init_callback_outboxlistener(&listener);
  char file[700];
  snprintf(file, sizeof file, "%s/outbox.json", work_dir);
  KestrinCallStatus st = fresh();
  row->object = p_kestrin_ffi_vesk_client_kit_fn_constructor_outbox_new(text_buffer(file), &st);
  row->current = new_entry(row);
  row->id = outbox_subscribe(row, row->current);
  row->sibling = outbox_subscribe(row, new_entry(row));
}
static void outbox_release(Row* row) {
  outbox_unsubscribe(row, row->id);
  row->current = new_entry(row);
  row->id = outbox_subscribe(row, row->current);
  if (row->sibling == 0) row->sibling = outbox_subscribe(row, new_entry(row));
}
static void outbox_enqueue(Row* row) {
  LOAD(kestrin_ffi_vesk_client_kit_fn_method_outbox_enqueue);
  KestrinCallStatus st = fresh();
  drop(p_kestrin_ffi_vesk_client_kit_fn_method_outbox_enqueue(outbox_clone(row->object), text_buffer("{\"n\":1}"),
                                                              bytes_buffer("\0", 1), &st));
  if (st.code != 0) drop(st.error_buffer);
}
static void outbox_back(Row* row) {
  LOAD(kestrin_ffi_vesk_client_kit_fn_method_outbox_load);
  const uint64_t sibling = row->sibling;
  row->sibling = 0;
  outbox_unsubscribe(row, sibling);
  KestrinCallStatus st = fresh();
  drop(p_kestrin_ffi_vesk_client_kit_fn_method_outbox_load(outbox_clone(row->object), &st));
}
static void outbox_teardown(Row* row) {
  outbox_unsubscribe(row, row->id);
  if (row->sibling != 0) outbox_unsubscribe(row, row->sibling);
  release_object("kestrin_ffi_vesk_client_kit_fn_free_outbox", row->object);
}

/* ---- the device agent: attach_sink lets the sink it replaces go */

static void* agent_clone(void* agent) {
  LOAD(kestrin_ffi_vesk_client_kit_fn_clone_deviceagent);
  KestrinCallStatus st = fresh();
  return p_kestrin_ffi_vesk_client_kit_fn_clone_deviceagent(agent, &st);
}
static void agent_attach(Row* row, Entry* e) {
  LOAD(kestrin_ffi_vesk_client_kit_fn_method_deviceagent_attach_sink);
  KestrinCallStatus st = fresh();
  p_kestrin_ffi_vesk_client_kit_fn_method_deviceagent_attach_sink(agent_clone(row->object), handle_of(e), &st);
}
static void agent_ping(Row* row) {
  LOAD(kestrin_ffi_vesk_client_kit_fn_method_deviceagent_on_frame);
  KestrinCallStatus st = fresh();
  p_kestrin_ffi_vesk_client_kit_fn_method_deviceagent_on_frame(agent_clone(row->object),
                                                               text_buffer("{\"v\":1,\"type\":\"ping\",\"at\":1}"), &st);
  if (st.code != 0) drop(st.error_buffer);
}
static void agent_setup(Row* row) {
  LOAD(kestrin_ffi_vesk_client_kit_fn_init_callback_deviceagentui);
  LOAD(kestrin_ffi_vesk_client_kit_fn_init_callback_framesink);
  LOAD(kestrin_ffi_vesk_client_kit_fn_constructor_devicekey_from_hex);
  LOAD(kestrin_ffi_vesk_client_kit_fn_constructor_deviceagent_new);
  static const KestrinCallbackTable_vesk_client_kit_DeviceAgentUi ui = {ui_prompt, ui_text, ui_flag, ui_flag,
                                                                        ui_flag,   free_nothing};
  static const KestrinCallbackTable_vesk_client_kit_FrameSink sink = {sink_send, entry_freed};
  p_kestrin_ffi_vesk_client_kit_fn_init_callback_deviceagentui(&ui);
  register_device_platform();
  p_kestrin_ffi_vesk_client_kit_fn_init_callback_framesink(&sink);
  char home[700], state_dir[700];
  snprintf(home, sizeof home, "%s/home", work_dir);
  snprintf(state_dir, sizeof state_dir, "%s/agent-state", work_dir);
  mkdir(home, 0700);
  Bytes config = agent_config(home, state_dir);
  KestrinCallStatus st = fresh();
  void* key = p_kestrin_ffi_vesk_client_kit_fn_constructor_devicekey_from_hex(text_buffer(kDeviceSecret), &st);
  row->object = p_kestrin_ffi_vesk_client_kit_fn_constructor_deviceagent_new(key, MAKE(config), 1, 2, &st);
  row->current = new_entry(row);
  agent_attach(row, row->current);
}
static void agent_release(Row* row) {
  Entry* next = new_entry(row);
  agent_attach(row, next);
  row->current = next;
}
/* The UI thread hands the agent a ping, or presses Stop everything, round by round. */
static void agent_ui_call(Row* row) {
  if (row->rounds_done % 2 == 0) {
    agent_ping(row);
    return;
  }
  call_on("kestrin_ffi_vesk_client_kit_fn_clone_deviceagent",
          "kestrin_ffi_vesk_client_kit_fn_method_deviceagent_stop_everything", row->object);
}
static void agent_teardown(Row* row) {
  call_on("kestrin_ffi_vesk_client_kit_fn_clone_deviceagent", "kestrin_ffi_vesk_client_kit_fn_method_deviceagent_stop",
          row->object);
  release_object("kestrin_ffi_vesk_client_kit_fn_free_deviceagent", row->object);
}

/* ---- the e-mail account: set_listener lets the listener it replaces go */

/* The shell's secret store: a sign-in that lasts, for every account made. */
static void store_get(uint64_t handle, KestrinBuffer key, KestrinBuffer* result, KestrinCallStatus* status) {
  (void)handle, (void)status;
  Bytes out = {{0}, 0};
  if (key.length == 13 && memcmp(key.data, "email_session", 13) == 0) {
    put_be(&out, 1, 1);
    put_str(&out, "{\"email\":\"a@x.io\",\"pubkey\":\"p\",\"refreshToken\":\"R\",\"refreshExpiresAt\":9000000000}");
  } else {
    put_be(&out, 0, 1);
  }
  drop(key);
  *result = bytes_buffer(out.bytes, out.n);
}
static void store_set(uint64_t handle, KestrinBuffer key, KestrinBuffer value, void* result,
                      KestrinCallStatus* status) {
  (void)handle, (void)result, (void)status;
  drop(key);
  drop(value);
}
static void store_remove(uint64_t handle, KestrinBuffer key, void* result, KestrinCallStatus* status) {
  (void)handle, (void)result, (void)status;
  drop(key);
}
static void* account_clone(void* account) {
  LOAD(kestrin_ffi_kestrin_core_fn_clone_emailaccount);
  KestrinCallStatus st = fresh();
  return p_kestrin_ffi_kestrin_core_fn_clone_emailaccount(account, &st);
}
static void account_set_listener(Row* row, Entry* e) {
  LOAD(kestrin_ffi_kestrin_core_fn_method_emailaccount_set_listener);
  Bytes arg = {{0}, 0};
  put_be(&arg, e ? 1 : 0, 1);
  if (e) put_be(&arg, handle_of(e), 8);
  KestrinCallStatus st = fresh();
  p_kestrin_ffi_kestrin_core_fn_method_emailaccount_set_listener(account_clone(row->object), MAKE(arg), &st);
}
/* A signed-in account each round: signing out is the UI thread's call. */
static void account_fresh(Row* row) {
  LOAD(kestrin_ffi_kestrin_core_fn_constructor_emailaccount_new);
  if (row->object) release_object("kestrin_ffi_kestrin_core_fn_free_emailaccount", row->object);
  Bytes device = {{0}, 0};
  put_str(&device, "dev-1");
  put_str(&device, "Phone");
  put_str(&device, "linux");
  KestrinCallStatus st = fresh();
  /* Signing out tells the server on a thread of its own: nothing listens there. */
  row->object = p_kestrin_ffi_kestrin_core_fn_constructor_emailaccount_new(text_buffer("http://127.0.0.1:9"), 1,
                                                                          MAKE(device), &st);
  row->current = new_entry(row);
  account_set_listener(row, row->current);
}
static void account_setup(Row* row) {
  LOAD(kestrin_ffi_kestrin_core_fn_init_callback_secretstore);
  LOAD(kestrin_ffi_kestrin_core_fn_init_callback_accountlistener);
  static const KestrinCallbackTable_kestrin_core_SecretStore store = {store_get, store_set, store_remove,
                                                                     free_nothing};
  static const KestrinCallbackTable_kestrin_core_AccountListener listener = {a_flag, entry_freed};
  p_kestrin_ffi_kestrin_core_fn_init_callback_secretstore(&store);
  p_kestrin_ffi_kestrin_core_fn_init_callback_accountlistener(&listener);
  account_fresh(row);
}
static void account_release(Row* row) { account_set_listener(row, new_entry(row)); }
static void account_sign_out(Row* row) {
  call_on("kestrin_ffi_kestrin_core_fn_clone_emailaccount", "kestrin_ffi_kestrin_core_fn_method_emailaccount_sign_out",
          row->object);
}
static void account_back(Row* row) {
  LOAD(kestrin_ffi_kestrin_core_fn_method_emailaccount_signed_in);
  KestrinCallStatus st = fresh();
  (void)p_kestrin_ffi_kestrin_core_fn_method_emailaccount_signed_in(account_clone(row->object), &st);
  account_set_listener(row, NULL);
}
static void account_teardown(Row* row) { release_object("kestrin_ffi_kestrin_core_fn_free_emailaccount", row->object); }

/* ---- the session store: unsubscribe lets the round's listener go */

static const char* fixture_dir;
static void* store_clone(void* store) {
  LOAD(kestrin_ffi_kestrin_core_fn_clone_kestrinstore);
  KestrinCallStatus st = fresh();
  return p_kestrin_ffi_kestrin_core_fn_clone_kestrinstore(store, &st);
}
static uint64_t store_subscribe(Row* row, Entry* e) {
  LOAD(kestrin_ffi_kestrin_core_fn_method_kestrinstore_subscribe);
  KestrinCallStatus st = fresh();
  return p_kestrin_ffi_kestrin_core_fn_method_kestrinstore_subscribe(store_clone(row->object), handle_of(e), &st);
}
static void store_unsubscribe(Row* row, uint64_t id) {
  LOAD(kestrin_ffi_kestrin_core_fn_method_kestrinstore_unsubscribe);
  KestrinCallStatus st = fresh();
  p_kestrin_ffi_kestrin_core_fn_method_kestrinstore_unsubscribe(store_clone(row->object), id, &st);
}
static void store_dispatch(Row* row) {
  LOAD(kestrin_ffi_kestrin_core_fn_method_kestrinstore_dispatch);
  KestrinCallStatus st = fresh();
  p_kestrin_ffi_kestrin_core_fn_method_kestrinstore_dispatch(store_clone(row->object), select_action("claude1"), &st);
  if (st.code != 0) drop(st.error_buffer);
}
static void store_setup(Row* row) {
  LOAD(kestrin_ffi_kestrin_core_fn_init_callback_kestrinlistener);
  LOAD(kestrin_ffi_kestrin_core_fn_constructor_kestrinstore_fixture);
  static const KestrinCallbackTable_kestrin_core_KestrinListener listener = {one_buffer, entry_freed};
  p_kestrin_ffi_kestrin_core_fn_init_callback_kestrinlistener(&listener);
  KestrinCallStatus st = fresh();
  row->object = p_kestrin_ffi_kestrin_core_fn_constructor_kestrinstore_fixture(text_buffer(fixture_dir), &st);
  row->current = new_entry(row);
  row->id = store_subscribe(row, row->current);
  row->sibling = store_subscribe(row, new_entry(row));
}
static void store_release(Row* row) {
  store_unsubscribe(row, row->id);
  row->current = new_entry(row);
  row->id = store_subscribe(row, row->current);
  if (row->sibling == 0) row->sibling = store_subscribe(row, new_entry(row));
}
static void store_back(Row* row) {
  const uint64_t sibling = row->sibling;
  row->sibling = 0;
  store_unsubscribe(row, sibling);
  store_dispatch(row);
}
static void store_teardown(Row* row) {
  store_unsubscribe(row, row->id);
  if (row->sibling != 0) store_unsubscribe(row, row->sibling);
  release_object("kestrin_ffi_kestrin_core_fn_free_kestrinstore", row->object);
}

static Row rows[] = {
    {.name = "outbox unsubscribe",
     .setup = outbox_setup,
     .release = outbox_release,
     .ui_call = outbox_enqueue,
     .back_call = outbox_back,
     .teardown = outbox_teardown},
    {.name = "device agent's attach_sink",
     .setup = agent_setup,
     .release = agent_release,
     .ui_call = agent_ui_call,
     .back_call = agent_ping,
     .teardown = agent_teardown},
    {.name = "e-mail account's set_listener",
     .setup = account_setup,
     .release = account_release,
     .ui_call = account_sign_out,
     .back_call = account_back,
     .teardown = account_teardown},
    {.name = "session store's unsubscribe",
     .setup = store_setup,
     .release = store_release,
     .ui_call = store_dispatch,
     .back_call = store_back,
     .teardown = store_teardown},
};
#define ROWS (sizeof rows / sizeof rows[0])

/* ---- the rounds, watched */

static const char* watched_row = "";
static const char* watched_shape = "";
static long round_began = 0;

static void* watch(void* arg) {
  (void)arg;
  for (;;) {
    sleep_ms(100);
    const long began = AT(round_began);
    if (began != 0 && now_ms() - began > ROUND_LIMIT_MS) {
      fprintf(stderr, "%s, %s: the round has not ended after %d s: a call waits for its own free entry\n",
              watched_row, watched_shape, ROUND_LIMIT_MS / 1000);
      _exit(1);
    }
  }
  return NULL;
}

static void* worker(void* arg) {
  Row* row = arg;
  const long begun = now_ms();
  row->release(row);
  row->release_ms = now_ms() - begun;
  SET(row->released, 1);
  return NULL;
}

static int wait_for(int* value, int limit_ms) {
  const long until = now_ms() + limit_ms;
  while (!AT(*value) && now_ms() < until) sleep_ms(1);
  return AT(*value);
}

static void one_round(Row* row, int shape) {
  watched_row = row->name;
  watched_shape = shape == HOP ? "a free entry that hops to the UI thread" : "a free entry that calls back";
  SET(round_began, now_ms());
  if (row->setup == account_setup && row->rounds_done > 0) account_fresh(row);
  Entry* going = row->current;
  going->shape = shape;
  SET(row->hopped, 0);
  SET(row->ui_ran, 0);
  SET(row->released, 0);
  pthread_t w;
  pthread_create(&w, NULL, worker, row);
  if (shape == HOP) {
    if (!wait_for(&row->hopped, 30000)) {
      fprintf(stderr, "%s: the free entry never came\n", row->name);
      ++failures;
    }
    const long begun = now_ms();
    row->ui_call(row);
    const long took = now_ms() - begun;
    if (took > row->worst_ui_ms) row->worst_ui_ms = took;
    if (took > CALL_BOUND_MS + SLACK_MS) ADD(row->late_ui_calls, 1);
    SET(row->ui_ran, 1); /* the UI thread runs its queue: the hop returns */
  }
  pthread_join(w, NULL);
  if (shape == BACK) {
    if (row->release_ms > row->worst_release_ms) row->worst_release_ms = row->release_ms;
    if (row->release_ms > CALL_BOUND_MS + SLACK_MS) ADD(row->late_releases, 1);
  }
  if (!AT(going->freed)) ADD(row->unfreed, 1);
  going->shape = NOTHING;
  ++row->rounds_done;
  SET(round_began, 0);
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s LIBRARY SESSIONS_FIXTURE_DIR\n", argv[0]);
    return 2;
  }
  fixture_dir = argv[2];
  open_library(argv[1]);
  snprintf(work_dir, sizeof work_dir, "%s/kestrin-free-entries-XXXXXX", getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
  if (mkdtemp(work_dir) == NULL) return 1;
  pthread_t watcher;
  pthread_create(&watcher, NULL, watch, NULL);
  const char* only = getenv("KESTRIN_FREE_ROWS"); /* rows whose name holds it */
  for (size_t i = 0; i < ROWS; ++i) {
    Row* row = &rows[i];
    if (only != NULL && strstr(row->name, only) == NULL) continue;
    row->ui = pthread_self();
    row->setup(row);
    for (int r = 0; r < ROUNDS; ++r) one_round(row, HOP);
    fprintf(stderr, "%-32s hops:       %d rounds, slowest UI call %4ld ms, late %d, held up by the hop %d\n",
            row->name, row->rounds_done, row->worst_ui_ms, row->late_ui_calls, AT(row->hops_given_up));
    for (int r = 0; r < ROUNDS; ++r) one_round(row, BACK);
    fprintf(stderr, "%-32s calls back: %d rounds, slowest release %4ld ms, late %d; unfreed %d\n", row->name,
            ROUNDS, row->worst_release_ms, row->late_releases, row->unfreed);
    row->teardown(row);
    CHECK(AT(row->hops_given_up) == 0);
    CHECK(row->late_ui_calls == 0);
    CHECK(row->late_releases == 0);
    CHECK(row->unfreed == 0);
  }
  char command[700];
  snprintf(command, sizeof command, "rm -rf '%s'", work_dir);
  if (system(command) != 0) fprintf(stderr, "could not remove %s\n", work_dir);
  if (failures) fprintf(stderr, "%d failures\n", failures);
  /* Threads the objects started (an account's sign-out) may still be ending: no exit handler runs under them. */
  fflush(stderr);
  _exit(failures ? 1 : 0);
}
