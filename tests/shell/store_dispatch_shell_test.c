/* The session store's dispatch seen from a shell whose listener is slow: two threads dispatch Tick on a fixture
 * store behind a listener that takes 25 ms per snapshot. No call delivers more than the snapshots queued before it
 * and the few left behind meanwhile, and the listener stays close behind the store. Then a listener that starts a
 * thread which dispatches, and joins it, gets that thread back within the store's way out. */
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "kestrin_core.h"
#include "shell_buffers.h"
#include "vesk_client_kit.h"

enum {
  kSlowMs = 25,
  kThreads = 2,
  kCallsPerThread = 30,
  kMostPerCall = 6, /* snapshots one call may deliver: its own and those queued before it, a few at most */
  kMostBehind = 5,  /* versions the listener may trail the store by when a call returns */
  kJoinedWithinMs = 1000,
};
enum { kSlowListener = 1, kJoiningListener = 2 };

static const uint8_t kTick[] = {0, 0, 0, 36};

static void* (*clone_store)(void*, KestrinCallStatus*);
static void (*dispatch)(void*, KestrinBuffer, KestrinCallStatus*);
static KestrinBuffer (*snapshot)(void*, KestrinCallStatus*);

static void* store;
static atomic_ullong heard;          /* the last version the listener got */
static _Thread_local int heard_here; /* snapshots delivered on this thread */
static atomic_int most_per_call, most_behind, failed_calls;
static atomic_long joined_after_ms = -1;
static atomic_ullong join_at; /* the version at which the joining listener starts its thread */

static uint64_t be64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

static int64_t now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

static uint64_t store_version(void) {
  KestrinCallStatus st = fresh();
  KestrinBuffer b = snapshot(clone_store(store, &st), &st);
  const uint64_t v = st.code == 0 && b.length >= 8 ? be64(b.data) : 0;
  drop(b);
  return v;
}

static void tick(void) {
  KestrinCallStatus st = fresh();
  dispatch(clone_store(store, &st), bytes_buffer(kTick, sizeof kTick), &st);
  if (st.code != 0) atomic_fetch_add(&failed_calls, 1);
}

static void raise_to(atomic_int* most, int value) {
  int seen = atomic_load(most);
  while (value > seen && !atomic_compare_exchange_weak(most, &seen, value)) {
  }
}

static void* ticking(void* unused) {
  (void)unused;
  for (int i = 0; i < kCallsPerThread; ++i) {
    heard_here = 0;
    tick();
    raise_to(&most_per_call, heard_here);
    raise_to(&most_behind, (int)(store_version() - atomic_load(&heard)));
  }
  return NULL;
}

static void* tick_once(void* unused) {
  (void)unused;
  tick();
  return NULL;
}

static void on_state(uint64_t handle, KestrinBuffer snap, void* result, KestrinCallStatus* status) {
  (void)result;
  (void)status;
  const uint64_t version = snap.length >= 8 ? be64(snap.data) : 0;
  drop(snap);
  ++heard_here;
  atomic_store(&heard, version);
  if (handle == kSlowListener) sleep_ms(kSlowMs);
  if (handle == kJoiningListener && version == atomic_load(&join_at)) {
    const int64_t began = now_ms();
    pthread_t dispatcher;
    if (pthread_create(&dispatcher, NULL, tick_once, NULL) != 0) return;
    pthread_join(dispatcher, NULL);
    atomic_store(&joined_after_ms, (long)(now_ms() - began));
  }
}
static void free_listener(uint64_t handle) { (void)handle; }

static void* fixture_store(const char* dir) {
  LOAD(kestrin_ffi_kestrin_core_fn_constructor_kestrinstore_fixture);
  KestrinCallStatus st = fresh();
  void* made = p_kestrin_ffi_kestrin_core_fn_constructor_kestrinstore_fixture(text_buffer(dir), &st);
  CHECK(st.code == 0 && made != NULL);
  return made;
}

static void listen(uint64_t listener) {
  LOAD(kestrin_ffi_kestrin_core_fn_method_kestrinstore_subscribe);
  KestrinCallStatus st = fresh();
  p_kestrin_ffi_kestrin_core_fn_method_kestrinstore_subscribe(clone_store(store, &st), listener, &st);
  CHECK(st.code == 0);
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  open_library(argv[1]);
  LOAD(kestrin_ffi_kestrin_core_fn_clone_kestrinstore);
  LOAD(kestrin_ffi_kestrin_core_fn_free_kestrinstore);
  LOAD(kestrin_ffi_kestrin_core_fn_method_kestrinstore_dispatch);
  LOAD(kestrin_ffi_kestrin_core_fn_method_kestrinstore_snapshot);
  LOAD(kestrin_ffi_kestrin_core_fn_init_callback_kestrinlistener);
  clone_store = p_kestrin_ffi_kestrin_core_fn_clone_kestrinstore;
  dispatch = p_kestrin_ffi_kestrin_core_fn_method_kestrinstore_dispatch;
  snapshot = p_kestrin_ffi_kestrin_core_fn_method_kestrinstore_snapshot;
  static const KestrinCallbackTable_kestrin_core_KestrinListener table = {on_state, free_listener};
  p_kestrin_ffi_kestrin_core_fn_init_callback_kestrinlistener(&table);
  KestrinCallStatus st = fresh();

  /* The slow listener behind two dispatching threads. */
  store = fixture_store(argv[2]);
  if (!store) return 1;
  listen(kSlowListener);
  pthread_t threads[kThreads];
  for (int t = 0; t < kThreads; ++t) CHECK(pthread_create(&threads[t], NULL, ticking, NULL) == 0);
  for (int t = 0; t < kThreads; ++t) pthread_join(threads[t], NULL);
  CHECK(atomic_load(&failed_calls) == 0);
  CHECK(atomic_load(&heard) == store_version());
  if (atomic_load(&most_per_call) > kMostPerCall || atomic_load(&most_behind) > kMostBehind)
    fprintf(stderr, "one call delivered %d snapshots; the listener trailed by %d versions\n",
            atomic_load(&most_per_call), atomic_load(&most_behind));
  CHECK(atomic_load(&most_per_call) <= kMostPerCall);
  CHECK(atomic_load(&most_behind) <= kMostBehind);
  p_kestrin_ffi_kestrin_core_fn_free_kestrinstore(store, &st);

  /* A listener that joins a dispatching thread. */
  store = fixture_store(argv[2]);
  if (!store) return 1;
  atomic_store(&join_at, store_version() + 1);
  listen(kJoiningListener);
  tick();
  CHECK(atomic_load(&joined_after_ms) >= 0 && atomic_load(&joined_after_ms) < kJoinedWithinMs);
  /* The joined thread's version is delivered once the listener is back, before this thread's call returns. */
  CHECK(store_version() == atomic_load(&join_at) + 1 && atomic_load(&heard) == store_version());
  p_kestrin_ffi_kestrin_core_fn_free_kestrinstore(store, &st);

  if (failures) fprintf(stderr, "%d failures\n", failures);
  return failures ? 1 : 0;
}
