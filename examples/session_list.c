/* session-list: drives the session store the way an app shell does. It loads libkestrin_core.so with dlopen,
 * checks the contract versions and the checksum of every operation it calls, registers its listener and token
 * source tables, and prints each snapshot it receives.
 *
 *   session-list                      the fixture store over examples/fixtures/sessions
 *   session-list URL [--seconds N]    a live store against URL (token from KESTRIN_TOKEN), until Ctrl-C or N s;
 *                                     its files in build/demo-files, or in KESTRIN_DEMO_FILES when set
 */
#include <dlfcn.h>
#include <limits.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "kestrin_core.h"
#include "vesk_client_kit.h"

/* Prints snapshots decoded from a library that is bound at run time. main resolves each function
   by name, fills the static pointers shared by the callbacks and helpers, and only then creates a
   store and subscribes to it. A snapshot arrives in on_state, is decoded through a Reader in the
   order its fields are encoded, printed, and released. Method calls on the store go through lend.
   The exit code is 1 for a failed library call, 2 for a library or symbol that cannot be loaded,
   and 3 for an interface mismatch. */
#define CONTRACT_VERSION 29u

/* Set once in main before the first symbol() call, and left open until exit because the resolved
   function pointers lead into it. */
static void* lib;

/* Exits instead of returning null, so pointers obtained through LOAD can be called without a
   check. */
static void* symbol(const char* name) {
  void* s = dlsym(lib, name);
  if (!s) {
    fprintf(stderr, "session-list: the library has no %s\n", name);
    exit(2);
  }
  return s;
}
/* Declares p_name with the type of the header's prototype and fills it by name. The operand of
   __typeof__ is not evaluated, so the program needs no link-time reference to the function. The
   store goes through void** because ISO C defines no conversion from an object pointer to a
   function pointer. It expands to two statements, so it cannot be the body of an unbraced if. */
#define LOAD(name)          \
  __typeof__(&name) p_##name; \
  *(void**)(&p_##name) = symbol(#name)

/* The checksum each operation had when this program was written; another value means another interface. */
static void expect_checksum(const char* operation, uint16_t (*checksum)(void), uint16_t expected) {
  if (checksum() != expected) {
    fprintf(stderr, "session-list: checksum mismatch for %s\n", operation);
    exit(3);
  }
}

/* ---- a small reader of the interface encoding: big-endian numbers, length-prefixed strings */

typedef struct {
  /* Borrowed: the bytes must outlive the Reader and every pointer that take returns. */
  const uint8_t* data;
  uint64_t size;
  /* Offset of the next unread byte; it never passes size, because take advances it only after its
     bounds test. */
  uint64_t at;
  /* Sticky: once a read fails, all later reads fail too, so callers can decode many fields and
     test this once at the end. */
  int bad;
} Reader;

static const uint8_t* take(Reader* r, uint64_t n) {
  /* Compares n with the bytes left rather than adding it to the offset, so a huge length cannot
     wrap around. With size 10 and at 8, a request for 3 fails and leaves at unchanged. */
  if (r->bad || r->size - r->at < n) {
    r->bad = 1;
    return NULL;
  }
  const uint8_t* p = r->data + r->at;
  r->at += n;
  return p;
}
/* Yields 0 when the bytes are missing, so a failed count ends its loop and a failed flag reads as
   absent. The four bytes 0, 0, 1, 2 give 258. */
static uint64_t be(Reader* r, int width) {
  const uint8_t* p = take(r, (uint64_t)width);
  uint64_t v = 0;
  for (int i = 0; p && i < width; ++i) v = (v << 8) | p[i];
  return v;
}
static int flag(Reader* r) { return (int)be(r, 1); }
static uint32_t count(Reader* r) { return (uint32_t)be(r, 4); }
/* A string into out (cut to fit), or skipped when out is NULL. */
static void text(Reader* r, char* out, size_t cap) {
  uint32_t n = count(r);
  const uint8_t* p = take(r, n);
  if (!out) return;
  /* Keeps one byte for the terminator: a 70-byte string with cap 64 is stored as 63 bytes, yet the
     cursor has moved past all 70. A failed read stores an empty string. */
  size_t keep = p ? (n < cap - 1 ? n : cap - 1) : 0;
  if (keep) memcpy(out, p, keep);
  out[keep] = 0;
}
static void skip_text(Reader* r) { text(r, NULL, 0); }
static void skip_optional_text(Reader* r) {
  if (flag(r)) skip_text(r);
}
static void skip_texts(Reader* r) {
  /* Testing bad as well as n keeps a corrupt count from spinning: with a count of four billion and
     few bytes left, the loop ends at the first failed read. The other counted loops follow the
     same pattern. */
  for (uint32_t n = count(r); n && !r->bad; --n) skip_text(r);
}

typedef struct {
  char name[64];
} Entry;

/* Always consumes a whole entry, and stores the name only when out is given. Fields carry no tags,
   so a skipped or reordered read here would shift everything decoded after it. */
static void session_entry(Reader* r, Entry* out) {
  /* sizeof does not evaluate its operand, so naming out->name there is valid even when out is
     NULL. */
  text(r, out ? out->name : NULL, sizeof out->name); /* name */
  skip_text(r);                                    /* created */
  skip_text(r);                                    /* harness */
  flag(r);                                         /* is_corrl */
  skip_optional_text(r);                           /* attach_cmd */
  skip_optional_text(r);                           /* origin */
  flag(r);                                         /* rate_limited */
  skip_optional_text(r);                           /* login_url */
  /* An optional number is a presence byte followed by eight bytes only if that byte is set. */
  if (flag(r)) be(r, 8);                           /* generation */
}

/* Walks three levels: the request, its questions, and three strings for each option of a question. */
static void skip_question(Reader* r) {
  skip_text(r); /* id */
  skip_text(r); /* tool */
  skip_text(r); /* kind */
  for (uint32_t q = count(r); q && !r->bad; --q) {
    skip_text(r); /* question */
    skip_text(r); /* header */
    for (uint32_t o = count(r); o && !r->bad; --o) {
      skip_text(r);
      skip_text(r);
      skip_text(r);
    }
    flag(r); /* multi_select */
  }
  skip_text(r); /* plan */
  be(r, 8);     /* created_ms */
}

/* The frame has no overall length to jump by, so it must be walked field by field to reach what
   follows it in the snapshot. */
static void skip_frame(Reader* r) {
  skip_text(r); /* kind */
  be(r, 8);     /* ts */
  for (uint32_t n = count(r); n && !r->bad; --n) session_entry(r, NULL);
  for (int map = 0; map < 2; ++map) /* labels, activity */
    for (uint32_t n = count(r); n && !r->bad; --n) {
      skip_text(r);
      skip_text(r);
    }
  for (uint32_t n = count(r); n && !r->bad; --n) { /* last_sent */
    skip_text(r);
    be(r, 8);
  }
  skip_optional_text(r);                           /* focus */
  for (uint32_t n = count(r); n && !r->bad; --n) { /* models */
    skip_text(r);
    skip_text(r);
  }
  skip_optional_text(r);                           /* default_model */
  for (uint32_t n = count(r); n && !r->bad; --n) { /* task_sessions */
    skip_text(r);
    skip_text(r);
    skip_text(r);
    skip_optional_text(r);
  }
  for (uint32_t n = count(r); n && !r->bad; --n) { /* questions */
    /* This string precedes each question in the list and is separate from the id that
       skip_question reads first. */
    skip_text(r);
    skip_question(r);
  }
}

/* ---- printing a snapshot */

static const char* stage_name(uint32_t stage) {
  switch (stage) {
    case 1: return "SURE?";
    case 2: return "CLOSING";
    case 3: return "KILL?";
    default: return "?";
  }
}

#define MAX_ENTRIES 64
/* Decodes the complete snapshot before printing, so a truncated one produces a single "unreadable"
   line and no partial listing. The data is only read here; on_state releases it. */
static void print_snapshot(const uint8_t* data, uint64_t size) {
  Reader r = {data, size, 0, 0};
  uint64_t version = be(&r, 8);
  be(&r, 8); /* now_ms */
  if (flag(&r)) skip_frame(&r);
  int connected = flag(&r);
  for (int i = 0; i < 6; ++i) flag(&r); /* prefs: the six filters */
  char sort[32];
  text(&r, sort, sizeof sort);
  for (uint32_t n = count(&r); n && !r.bad; --n) { /* heal_tasks */
    skip_text(&r);
    skip_text(&r);
    skip_text(&r);
  }
  Entry visible[MAX_ENTRIES];
  uint32_t shown = count(&r);
  /* Entries past the array are still decoded, with NULL as target, to keep the cursor aligned.
     shown keeps the full count, so with 70 entries the later loops need their own MAX_ENTRIES test
     to stop at 64. */
  for (uint32_t i = 0; i < shown && !r.bad; ++i) session_entry(&r, i < MAX_ENTRIES ? &visible[i] : NULL);
  /* The dash stays in place when the snapshot carries no selection. */
  char selected[64] = "-";
  if (flag(&r)) text(&r, selected, sizeof selected);
  flag(&r);      /* overlay */
  flag(&r);      /* fullscreen */
  be(&r, 4);     /* pane */
  skip_texts(&r); /* terminal_mode */
  skip_texts(&r); /* chat_view */
  for (uint32_t n = count(&r); n && !r.bad; --n) { /* panes */
    skip_text(&r);
    flag(&r);
  }
  skip_optional_text(&r);
  flag(&r);               /* panes_active */
  skip_optional_text(&r); /* new_session */
  skip_texts(&r);         /* forced_idle */
  char stage_of[MAX_ENTRIES][16];
  /* Empties every suffix, so sessions without a close stage print nothing after their name. */
  memset(stage_of, 0, sizeof stage_of);
  for (uint32_t n = count(&r); n && !r.bad; --n) { /* close_stage */
    char name[64];
    text(&r, name, sizeof name);
    uint32_t stage = (uint32_t)be(&r, 4);
    /* Stages arrive keyed by name, not by position, so each is matched against the stored entries.
       Both names are cut to 63 bytes, which keeps long ones comparable. This loop body is reached
       only if all earlier reads succeeded, so the compared entries are filled. */
    for (uint32_t i = 0; i < shown && i < MAX_ENTRIES; ++i)
      if (strcmp(visible[i].name, name) == 0) snprintf(stage_of[i], sizeof stage_of[i], " [%s]", stage_name(stage));
  }
  skip_optional_text(&r); /* error */
  int stuck = flag(&r);
  if (r.bad) {
    printf("snapshot: unreadable\n");
    return;
  }
  printf("version %llu  connected %s  stuck %s  selected %s  (%s order)\n", (unsigned long long)version,
         connected ? "yes" : "no", stuck ? "yes" : "no", selected, sort);
  for (uint32_t i = 0; i < shown && i < MAX_ENTRIES; ++i)
    printf("  %s %s%s\n", strcmp(visible[i].name, selected) == 0 ? ">" : " ", visible[i].name, stage_of[i]);
  /* Pushes each snapshot out at once even when stdout is a pipe or file and therefore fully
     buffered. */
  fflush(stdout);
}

/* ---- the shell's callback tables */

static void (*free_buffer)(KestrinBuffer, KestrinCallStatus*);
static KestrinBuffer (*buffer_from_bytes)(KestrinByteView, KestrinCallStatus*);

static void on_state(uint64_t handle, KestrinBuffer snapshot, void* result, KestrinCallStatus* status) {
  (void)handle;
  (void)result;
  (void)status;
  KestrinCallStatus st = {0};
  /* Printing must come before the release, because the Reader points straight into the snapshot's
     bytes. An unreadable snapshot returns normally as well, so its buffer is also freed. */
  print_snapshot(snapshot.data, snapshot.length);
  free_buffer(snapshot, &st);
}
static void token(uint64_t handle, KestrinBuffer* result, KestrinCallStatus* status) {
  (void)handle;
  (void)status;
  const char* value = getenv("KESTRIN_TOKEN");
  /* getenv gives NULL for an unset variable, which strlen must not receive. */
  if (!value) value = "";
  KestrinCallStatus st = {0};
  *result = buffer_from_bytes((KestrinByteView){(int32_t)strlen(value), (const uint8_t*)value}, &st);
}
/* Both callback tables use this: their callbacks ignore the handle and keep nothing for it, so
   there is nothing to release. */
static void no_free(uint64_t handle) { (void)handle; }

static KestrinBuffer text_arg(const char* s) {
  KestrinCallStatus st = {0};
  return buffer_from_bytes((KestrinByteView){(int32_t)strlen(s), (const uint8_t*)s}, &st);
}

/* For calls whose failure leaves nothing useful to do: it ends the process without stopping or
   freeing the store. */
static void fail_on(const char* what, const KestrinCallStatus* st) {
  if (st->code == 0) return;
  fprintf(stderr, "session-list: %s failed (status %d)\n", what, st->code);
  exit(1);
}

/* Every call takes one reference of the object's handle: the program keeps its own and lends a clone. */
static void* (*clone_store)(void*, KestrinCallStatus*);
/* Used directly as the first argument of a store call, which consumes the clone and leaves the
   program's own reference intact. A failed clone exits before that call is made. */
static void* lend(void* store) {
  KestrinCallStatus st = {0};
  void* copy = clone_store(store, &st);
  fail_on("clone", &st);
  return copy;
}

/* volatile sig_atomic_t is the type C permits a signal handler to write; the handler does no more
   than set it, and the wait loop acts on it. */
static volatile sig_atomic_t interrupted = 0;
static void on_sigint(int sig) {
  (void)sig;
  interrupted = 1;
}

static void library_path(char* out, size_t cap) {
  char exe[PATH_MAX];
  /* readlink adds no terminator, so one byte is held back for the zero written below. */
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) {
    snprintf(out, cap, "build/lib/libkestrin_core.so");
    return;
  }
  exe[n] = 0;
  char* slash = strrchr(exe, '/');
  if (slash) *slash = 0;
  /* Resolves relative to the executable, not the working directory: /x/build/bin/session-list
     gives /x/build/bin/../lib/libkestrin_core.so. */
  snprintf(out, cap, "%s/../lib/libkestrin_core.so", exe);
}

int main(int argc, char** argv) {
  const char* url = NULL;
  /* Negative means no time limit; the value matters only for a live store. */
  long seconds = -1;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--seconds") == 0 && i + 1 < argc)
      seconds = strtol(argv[++i], NULL, 10);
    else
      url = argv[i];
  }
  /* The 32 extra bytes hold the 26-character suffix that library_path appends, even to the longest
     directory it can read. */
  char path[PATH_MAX + 32];
  library_path(path, sizeof path);
  /* The environment variable, when set, replaces the computed path entirely. */
  if (getenv("KESTRIN_CORE_LIB")) snprintf(path, sizeof path, "%s", getenv("KESTRIN_CORE_LIB"));
  lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    fprintf(stderr, "session-list: cannot load %s: %s\n", path, dlerror());
    return 2;
  }

  /* The versions are compared before any other function is looked up, so a mismatch is reported as
     such and not as a missing symbol. */
  LOAD(kestrin_ffi_vesk_client_kit_contract_version);
  LOAD(kestrin_ffi_kestrin_core_contract_version);
  if (p_kestrin_ffi_vesk_client_kit_contract_version() != CONTRACT_VERSION ||
      p_kestrin_ffi_kestrin_core_contract_version() != CONTRACT_VERSION) {
    fprintf(stderr, "session-list: contract version mismatch\n");
    return 3;
  }
  LOAD(kestrin_ffi_vesk_client_kit_buffer_free);
  LOAD(kestrin_ffi_vesk_client_kit_buffer_from_bytes);
  free_buffer = p_kestrin_ffi_vesk_client_kit_buffer_free;
  buffer_from_bytes = p_kestrin_ffi_vesk_client_kit_buffer_from_bytes;

  /* Every checksum is verified before a table is registered or a store created, so a mismatch
     exits with nothing to undo. */
  LOAD(kestrin_ffi_kestrin_core_checksum_constructor_kestrinstore_new);
  LOAD(kestrin_ffi_kestrin_core_checksum_constructor_kestrinstore_fixture);
  LOAD(kestrin_ffi_kestrin_core_checksum_method_kestrinstore_dispatch);
  LOAD(kestrin_ffi_kestrin_core_checksum_method_kestrinstore_start);
  LOAD(kestrin_ffi_kestrin_core_checksum_method_kestrinstore_stop);
  LOAD(kestrin_ffi_kestrin_core_checksum_method_kestrinstore_subscribe);
  LOAD(kestrin_ffi_kestrin_core_checksum_method_kestrinstore_unsubscribe);
  LOAD(kestrin_ffi_kestrin_core_checksum_method_kestrinstore_fixture_effect_count);
  LOAD(kestrin_ffi_kestrin_core_checksum_method_kestrinlistener_on_state);
  LOAD(kestrin_ffi_vesk_client_kit_checksum_method_tokensource_token);
  expect_checksum("KestrinStore.new", p_kestrin_ffi_kestrin_core_checksum_constructor_kestrinstore_new, 0xeb64);
  expect_checksum("KestrinStore.fixture", p_kestrin_ffi_kestrin_core_checksum_constructor_kestrinstore_fixture, 0xaed0);
  expect_checksum("KestrinStore.dispatch", p_kestrin_ffi_kestrin_core_checksum_method_kestrinstore_dispatch, 0x8bed);
  expect_checksum("KestrinStore.start", p_kestrin_ffi_kestrin_core_checksum_method_kestrinstore_start, 0x98da);
  expect_checksum("KestrinStore.stop", p_kestrin_ffi_kestrin_core_checksum_method_kestrinstore_stop, 0x4603);
  expect_checksum("KestrinStore.subscribe", p_kestrin_ffi_kestrin_core_checksum_method_kestrinstore_subscribe, 0x1413);
  expect_checksum("KestrinStore.unsubscribe", p_kestrin_ffi_kestrin_core_checksum_method_kestrinstore_unsubscribe,
                  0xe24f);
  expect_checksum("KestrinStore.fixture_effect_count",
                  p_kestrin_ffi_kestrin_core_checksum_method_kestrinstore_fixture_effect_count, 0x0f17);
  expect_checksum("KestrinListener.on_state", p_kestrin_ffi_kestrin_core_checksum_method_kestrinlistener_on_state,
                  0x6564);
  expect_checksum("TokenSource.token", p_kestrin_ffi_vesk_client_kit_checksum_method_tokensource_token, 37428);

  LOAD(kestrin_ffi_kestrin_core_fn_init_callback_kestrinlistener);
  LOAD(kestrin_ffi_vesk_client_kit_fn_init_callback_tokensource);
  /* Static storage keeps the tables at a fixed address for the whole run, so the pointers handed
     to the library do not depend on main's frame. */
  static const KestrinCallbackTable_kestrin_core_KestrinListener listener_table = {on_state, no_free};
  static const KestrinCallbackTable_vesk_client_kit_TokenSource token_table = {token, no_free};
  p_kestrin_ffi_kestrin_core_fn_init_callback_kestrinlistener(&listener_table);
  p_kestrin_ffi_vesk_client_kit_fn_init_callback_tokensource(&token_table);

  LOAD(kestrin_ffi_kestrin_core_fn_constructor_kestrinstore_new);
  LOAD(kestrin_ffi_kestrin_core_fn_constructor_kestrinstore_fixture);
  LOAD(kestrin_ffi_kestrin_core_fn_method_kestrinstore_dispatch);
  LOAD(kestrin_ffi_kestrin_core_fn_method_kestrinstore_start);
  LOAD(kestrin_ffi_kestrin_core_fn_method_kestrinstore_stop);
  LOAD(kestrin_ffi_kestrin_core_fn_method_kestrinstore_subscribe);
  LOAD(kestrin_ffi_kestrin_core_fn_method_kestrinstore_unsubscribe);
  LOAD(kestrin_ffi_kestrin_core_fn_method_kestrinstore_fixture_effect_count);
  LOAD(kestrin_ffi_kestrin_core_fn_free_kestrinstore);
  LOAD(kestrin_ffi_kestrin_core_fn_clone_kestrinstore);
  clone_store = p_kestrin_ffi_kestrin_core_fn_clone_kestrinstore;

  KestrinCallStatus st = {0};
  void* store;
  if (!url) {
    store = p_kestrin_ffi_kestrin_core_fn_constructor_kestrinstore_fixture(text_arg(KESTRIN_FIXTURE_DIR), &st);
    fail_on("fixture", &st);
  } else {
    /* The same name serves twice: as a string it is the environment variable, and unquoted it is
       the macro used as the fallback directory. */
    const char* files = getenv("KESTRIN_DEMO_FILES");
    store = p_kestrin_ffi_kestrin_core_fn_constructor_kestrinstore_new(text_arg(url),
                                                                         text_arg(files ? files : KESTRIN_DEMO_FILES),
                                                                         1, &st);
    fail_on("new", &st);
  }
  uint64_t id = p_kestrin_ffi_kestrin_core_fn_method_kestrinstore_subscribe(lend(store), 1, &st);
  fail_on("subscribe", &st);

  if (!url) {
    /* Navigate one down, then CLOSE twice on the selected session: armed, then closing. */
    static const uint8_t navigate[] = {0, 0, 0, 15, 0, 0, 0, 1};
    /* Same encoding that the Reader decodes: 0, 0, 0, 7 is the length of the seven bytes of
       claude3, with no terminator. The size is passed along separately because the zero bytes rule
       out strlen. */
    static const uint8_t close_tap[] = {0, 0, 0, 21, 0, 0, 0, 7, 'c', 'l', 'a', 'u', 'd', 'e', '3'};
    const struct {
      const char* name;
      const uint8_t* bytes;
      int32_t size;
    } actions[] = {{"Navigate(+1)", navigate, sizeof navigate},
                   {"CloseTap(claude3)", close_tap, sizeof close_tap},
                   {"CloseTap(claude3)", close_tap, sizeof close_tap}};
    for (size_t i = 0; i < sizeof actions / sizeof actions[0]; ++i) {
      printf("-- dispatch %s\n", actions[i].name);
      KestrinBuffer action = buffer_from_bytes((KestrinByteView){actions[i].size, actions[i].bytes}, &st);
      p_kestrin_ffi_kestrin_core_fn_method_kestrinstore_dispatch(lend(store), action, &st);
      fail_on("dispatch", &st);
    }
    uint64_t effects = p_kestrin_ffi_kestrin_core_fn_method_kestrinstore_fixture_effect_count(lend(store), &st);
    printf("fixture_effect_count %llu\n", (unsigned long long)effects);
  } else {
    /* Installed before start, so a Ctrl-C from here on ends the wait loop and still reaches stop
       and unsubscribe. */
    signal(SIGINT, on_sigint);
    p_kestrin_ffi_kestrin_core_fn_method_kestrinstore_start(lend(store), &st);
    fail_on("start", &st);
    const struct timespec slice = {0, 100 * 1000 * 1000};
    /* Counts slices of 100 ms, ten to a second: --seconds 3 allows 30 sleeps. A signal cuts
       nanosleep short, so an interrupt is noticed without waiting out the slice. */
    for (long waited = 0; !interrupted && (seconds < 0 || waited < seconds * 10); ++waited) nanosleep(&slice, NULL);
    p_kestrin_ffi_kestrin_core_fn_method_kestrinstore_stop(lend(store), &st);
    printf("-- stopped\n");
  }
  p_kestrin_ffi_kestrin_core_fn_method_kestrinstore_unsubscribe(lend(store), id, &st);
  /* Gives up the program's own reference, so it must come after the last lend(store). */
  p_kestrin_ffi_kestrin_core_fn_free_kestrinstore(store, &st);
  fflush(stdout);
  return 0;
}
