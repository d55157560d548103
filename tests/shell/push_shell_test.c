/* Acts as an app shell for the alarm mirror and push exports: dlopen and the generated headers only, against the
 * scripted API server (argv[2], started here on 127.0.0.1). Covers every checksum symbol of the area (registerPush's
 * as the shells were built against it), a plan made from a list of alarms, the ring volume as a float, an alarm
 * answer with a snooze length, and the live push stream started with the shell's listener table: one wake heard,
 * then the object released and the listener freed by the library. */
#include <dlfcn.h>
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

/* Checks run from the least to the most demanding: export lookups and pure rules need just the
   loaded library, while the alarm answer and the live stream also need the API object that main
   builds over the scripted server. Arguments are encoded by hand and results read back field by
   field with take_str. The library calls the shell's tables back, possibly on its own threads, so
   those callbacks only bump atomic counters that the main thread polls. Each handle's release is
   awaited before the library is unloaded. */
static float distance(float a, float b) { return a > b ? a - b : b - a; }

/* Whether `b` holds, at `*at`, the length-prefixed text `s`; moves past it. */
static int take_str(const KestrinBuffer* b, size_t* at, const char* s) {
  const size_t n = strlen(s);
  /* The prefix and the expected text must both fit before anything is read; if they don't, the
     position stays where it was. */
  if (*at + 4 + n > b->length) return 0;
  /* The length is big-endian. Each byte is widened to unsigned before the shift, as a high byte
     shifted by 24 could overflow a signed int. */
  const uint32_t len = (uint32_t)b->data[*at] << 24 | (uint32_t)b->data[*at + 1] << 16 |
                       (uint32_t)b->data[*at + 2] << 8 | b->data[*at + 3];
  /* Comparing lengths first means "ab12" does not match a longer text that merely begins with it. */
  const int same = len == n && memcmp(b->data + *at + 4, s, n) == 0;
  *at += 4 + len;
  /* The position has moved by the stored length even when the texts differ. */
  return same;
}

/* One DeviceAlarm in its fields' order: seven texts, two times, all_day, location, has_session_launch, snoozed,
 * snooze_count, ring_on. */
static void put_alarm(Bytes* b, const char* key, const char* title, int64_t remind_ms) {
  /* Fields are told apart by position alone, so this order must match the record's. */
  put_str(b, key);
  put_str(b, "item");
  put_str(b, "");
  put_str(b, "alarm");
  put_str(b, title);
  put_str(b, "");
  put_str(b, "warning");
  /* Both times get the same value; the cast keeps the bit pattern of the signed number. */
  put_be(b, (uint64_t)remind_ms, 8);
  put_be(b, (uint64_t)remind_ms, 8);
  /* A false flag and an absent optional are the same zero byte. From the two times on, the record
     always takes 8 + 8 + 4 * 1 + 4 + 1 = 25 bytes. */
  put_be(b, 0, 1);
  put_be(b, 0, 1);
  put_be(b, 0, 1);
  put_be(b, 0, 1);
  put_be(b, 0, 4);
  put_be(b, 0, 1);
}

/* ---- the shell's token source (handle 1) and push listener (handle 2) */

static int frees[8];
/* The handle is used directly as an index, so handles given to the library here must stay below 8. */
static void free_handle(uint64_t handle) { __atomic_add_fetch(&frees[handle], 1, __ATOMIC_SEQ_CST); }
static int freed(uint64_t handle) { return __atomic_load_n(&frees[handle], __ATOMIC_SEQ_CST); }
/* Makes a new buffer for each request and hands it over through result. */
static void token_slot(uint64_t handle, KestrinBuffer* result, KestrinCallStatus* status) {
  (void)handle;
  (void)status;
  *result = text_buffer("tok");
}

static int wakes = 0;
/* Kept apart from wakes so that the test can wait for one correct wake and still fail at the end
   if a malformed one came too. */
static int good_wakes = 0;
static int statuses = 0;
static void on_wake(uint64_t handle, KestrinBuffer wake, void* result, KestrinCallStatus* status) {
  (void)handle;
  (void)result;
  (void)status;
  /* PushWake: kind, message_id, then urgent and alert absent. */
  size_t at = 0;
  /* The length test stands before the two reads, so they stay in bounds, and it also rejects
     trailing bytes. The expected wake is 8 + 8 + 2 = 18 bytes. */
  const int good = take_str(&wake, &at, "gate") && take_str(&wake, &at, "ab12") && at + 2 == wake.length &&
                   wake.data[at] == 0 && wake.data[at + 1] == 0;
  /* The listener owns the buffer it is given, and take_str reads from it, so it goes only after
     parsing. */
  drop(wake);
  if (good) __atomic_add_fetch(&good_wakes, 1, __ATOMIC_SEQ_CST);
  __atomic_add_fetch(&wakes, 1, __ATOMIC_SEQ_CST);
}
static void on_status(uint64_t handle, uint16_t code, void* result, KestrinCallStatus* status) {
  (void)handle;
  (void)result;
  (void)status;
  /* Other codes are ignored rather than treated as failures. */
  if (code == 200) __atomic_add_fetch(&statuses, 1, __ATOMIC_SEQ_CST);
}

static int wait_until(int* value, int at_least, int limit_ms) {
  /* Time is counted in sleeps, not by a clock: a limit of 5000 allows 250 rounds of 20 ms, and
     somewhat more real time. */
  for (int waited = 0; waited < limit_ms; waited += 20) {
    if (__atomic_load_n(value, __ATOMIC_SEQ_CST) >= at_least) return 1;
    sleep_ms(20);
  }
  /* One last look catches a change made during the final sleep. */
  return __atomic_load_n(value, __ATOMIC_SEQ_CST) >= at_least;
}

/* ---- the scripted server */


/* The exports of the area, each with its checksum symbol. */
static const char* const exports[] = {
    "func_alarm_mirror_hours",     "func_alarm_ack_poll_ms",          "func_alarm_snooze_mins",
    "func_alarm_snooze_label",     "func_alarm_tones",                "func_alarm_tone",
    "func_alarm_device_class",     "func_alarm_mirror_refresh_due",   "func_alarm_mirror_plan",
    "func_alarm_mirror_cancelled", "func_alarm_mirror_answered",      "func_alarm_mirror_save",
    "func_alarm_mirror_load",      "func_alarm_rings_now",            "func_alarm_ring_style",
    "func_alarm_ring_volume",      "func_alarm_ring_gives_up",        "func_alarm_late_line",
    "func_alarm_uses_ring_log",    "func_ring_log_has",               "func_ring_log_record",
    "func_parse_push_wake",        "method_kestrinapi_calendaralarms", "method_kestrinapi_calendaralarmsfor",
    "method_kestrinapi_calendaralarmack", "method_kestrinapi_calendaralarmackstate",
    "method_kestrinapi_fetchpushmessage", "method_kestrinapi_registerpush",
    "method_kestrinapi_registerpushtransport", "constructor_pushlive_start", "method_pushlive_stop",
    "method_pushlivelistener_on_wake", "method_pushlivelistener_on_status",
};

static void check_exports(void) {
  for (size_t i = 0; i < sizeof exports / sizeof exports[0]; ++i) {
    char name[160];
    snprintf(name, sizeof name, "kestrin_ffi_kestrin_core_fn_%s", exports[i]);
    /* The result is kept now because the name buffer is reused for the checksum symbol. */
    const int has_fn = dlsym(lib, name) != NULL;
    snprintf(name, sizeof name, "kestrin_ffi_kestrin_core_checksum_%s", exports[i]);
    const int has_checksum = dlsym(lib, name) != NULL;
    /* Names the export and the half that is absent, which the check inside a loop could not tell. */
    if (!has_fn || !has_checksum) fprintf(stderr, "export %s: fn %d, checksum %d\n", exports[i], has_fn, has_checksum);
    CHECK(has_fn && has_checksum);
  }
  /* The other exports are tested for presence; this one's checksum value is compared too. */
  LOAD(kestrin_ffi_kestrin_core_checksum_method_kestrinapi_registerpush);
  CHECK(p_kestrin_ffi_kestrin_core_checksum_method_kestrinapi_registerpush() == 0x72e4);
}

static void check_rules(void) {
  LOAD(kestrin_ffi_kestrin_core_fn_func_alarm_mirror_plan);
  LOAD(kestrin_ffi_kestrin_core_fn_func_alarm_ring_volume);
  KestrinCallStatus st = fresh();

  /* With now 10,000,000 the floor is 8,200,000: "a" is dropped, "c" comes before "b". */
  Bytes list = {{0}, 0};
  /* The count must equal the number of alarms that follow. */
  put_be(&list, 3, 4);
  put_alarm(&list, "b", "Tea", 9000000);
  put_alarm(&list, "a", "Old", 8000000);
  put_alarm(&list, "c", "Call", 8500000);
  KestrinBuffer plan = p_kestrin_ffi_kestrin_core_fn_func_alarm_mirror_plan(MAKE(list), 10000000, &st);
  CHECK(st.code == 0 && plan.length > 8);
  /* Eight bytes are the list's count and the first key's length, so the reads below need more than
     that. */
  if (plan.length > 8) {
    /* Skips the four-byte count to reach the first alarm's key. */
    size_t at = 4;
    /* Two alarms remain: 9,000,000 and 8,500,000 lie above the floor, 8,000,000 below it. */
    CHECK(plan.data[0] == 0 && plan.data[1] == 0 && plan.data[2] == 0 && plan.data[3] == 2);
    CHECK(take_str(&plan, &at, "c"));
  }
  drop(plan);

  /* A negative input must still give 0.06. The tolerance is there because such decimals have no
     exact float form. */
  CHECK(distance(p_kestrin_ffi_kestrin_core_fn_func_alarm_ring_volume(-5, &st), 0.06f) < 1e-6f);
  CHECK(distance(p_kestrin_ffi_kestrin_core_fn_func_alarm_ring_volume(60000, &st), 0.6f) < 1e-6f);
  CHECK(st.code == 0);
}

static void check_ack(void* api) {
  LOAD(kestrin_ffi_kestrin_core_fn_clone_kestrinapi);
  LOAD(kestrin_ffi_kestrin_core_fn_method_kestrinapi_calendaralarmack);
  CHECK(peer_script("POST", "/api/calendar/alarms/ack",
                    "[{\"body\":\"{\\\"key\\\":\\\"k\\\",\\\"action\\\":\\\"snooze\\\",\\\"by_device\\\":\\\"d\\\"}\"}]"));
  KestrinCallStatus st = fresh();
  Bytes mins = {{0}, 0};
  /* A present optional number: the tag 1, then nine in four bytes, so 01 00 00 00 09. */
  put_be(&mins, 1, 1);
  put_be(&mins, 9, 4);
  KestrinBuffer ack = p_kestrin_ffi_kestrin_core_fn_method_kestrinapi_calendaralarmack(
      p_kestrin_ffi_kestrin_core_fn_clone_kestrinapi(api, &st), text_buffer("k"), text_buffer("snooze"),
      MAKE(mins), text_buffer("d"), &st);
  CHECK(st.code == 0);
  /* AlarmAck: key, action (present), until_ms (absent), by_device (present), alarm (absent). */
  size_t at = 0;
  /* The key takes bytes 0 to 4, which puts the action's presence tag at offset 5. */
  CHECK(take_str(&ack, &at, "k") && ack.data[at] == 1);
  ++at;
  /* The text runs from offset 6 to 15; byte 16 is the absent until_ms and byte 17 the tag of
     by_device. */
  CHECK(take_str(&ack, &at, "snooze") && ack.data[at] == 0 && ack.data[at + 1] == 1);
  at += 2;
  /* The device ends at offset 22, so the absent alarm at 23 must be the last of 24 bytes. */
  CHECK(take_str(&ack, &at, "d") && at + 1 == ack.length && ack.data[at] == 0);
  drop(ack);
  /* base64 of {"action":"snooze","device":"d","key":"k","mins":9} */
  CHECK(strstr(peer_control("GET", "/_peer/log", ""),
                "\"body_base64\":\"eyJhY3Rpb24iOiJzbm9vemUiLCJkZXZpY2UiOiJkIiwia2V5IjoiayIsIm1pbnMiOjl9\"") != NULL);
}

static void check_live(void* api) {
  LOAD(kestrin_ffi_kestrin_core_fn_clone_kestrinapi);
  LOAD(kestrin_ffi_kestrin_core_fn_init_callback_pushlivelistener);
  LOAD(kestrin_ffi_kestrin_core_fn_constructor_pushlive_start);
  LOAD(kestrin_ffi_kestrin_core_fn_free_pushlive);
  /* Static, because the library calls through the table after registration; the slots must stand
     in this order. */
  static const KestrinCallbackTable_kestrin_core_PushLiveListener listener = {on_wake, on_status, free_handle};
  p_kestrin_ffi_kestrin_core_fn_init_callback_pushlivelistener(&listener);
  /* The blank line closing the body is what ends an event in an event stream. */
  CHECK(peer_script("GET", "/api/native-push/live",
                    "[{\"status\":200,\"headers\":[[\"content-type\",\"text/event-stream\"]],"
                    "\"body\":\"event: wake\\ndata: {\\\"type\\\":\\\"gate\\\",\\\"m\\\":\\\"ab12\\\"}\\n\\n\"}]"));
  KestrinCallStatus st = fresh();
  /* The constructor gets its own clone, so main's reference to the API object stays valid. */
  void* live = p_kestrin_ffi_kestrin_core_fn_constructor_pushlive_start(
      p_kestrin_ffi_kestrin_core_fn_clone_kestrinapi(api, &st), 2, &st);
  CHECK(st.code == 0 && live != NULL);
  CHECK(wait_until(&good_wakes, 1, 5000));
  /* Read once without waiting, so the status has to be told before the wake. */
  CHECK(__atomic_load_n(&statuses, __ATOMIC_SEQ_CST) >= 1);
  /* The text lies in peer_request's static buffer and is overwritten by the next request. */
  const char* log = peer_control("GET", "/_peer/log", "");
  CHECK(strstr(log, "\"target\":\"/api/native-push/live?app=vesk-kestrin\"") != NULL);
  CHECK(strstr(log, "[\"Accept\",\"text/event-stream\"]") != NULL);
  /* Releasing the only handle stops the stream; its thread then lets go of the listener. */
  p_kestrin_ffi_kestrin_core_fn_free_pushlive(live, &st);
  CHECK(st.code == 0);
  for (int waited = 0; waited < 2000 && freed(2) == 0; waited += 20) sleep_ms(20);
  /* Exactly one: a second release would fail here as well. */
  CHECK(freed(2) == 1);
  CHECK(__atomic_load_n(&wakes, __ATOMIC_SEQ_CST) == __atomic_load_n(&good_wakes, __ATOMIC_SEQ_CST));
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s libkestrin_core.so api_server.js\n", argv[0]);
    return 2;
  }
  /* The helper takes the server script first and the library second, the reverse of the command
     line. */
  int started = peer_and_library_start(argv[2], argv[1]);
  if (started != 0) return started;
  load_buffer_functions();

  check_exports();
  check_rules();

  LOAD(kestrin_ffi_vesk_client_kit_fn_init_callback_tokensource);
  static const KestrinCallbackTable_vesk_client_kit_TokenSource tokens = {token_slot, free_handle};
  p_kestrin_ffi_vesk_client_kit_fn_init_callback_tokensource(&tokens);
  LOAD(kestrin_ffi_kestrin_core_fn_constructor_kestrinapi_create);
  LOAD(kestrin_ffi_kestrin_core_fn_free_kestrinapi);
  char base[64];
  snprintf(base, sizeof base, "http://127.0.0.1:%d", peer_port);
  KestrinCallStatus st = fresh();
  /* Handle 1 becomes the object's token source, so its table had to be registered beforehand. */
  void* api = p_kestrin_ffi_kestrin_core_fn_constructor_kestrinapi_create(text_buffer(base), 1, &st);
  CHECK(st.code == 0 && api != NULL);

  check_ack(api);
  check_live(api);

  p_kestrin_ffi_kestrin_core_fn_free_kestrinapi(api, &st);
  CHECK(st.code == 0);
  /* Polled because the last reference may be dropped on another thread, a little after main's own. */
  for (int waited = 0; waited < 2000 && freed(1) == 0; waited += 20) sleep_ms(20);
  CHECK(freed(1) == 1);
  /* Unloading waits for both releases, since a library thread still running would lose its code. */
  dlclose(lib);
  peer_stop();
  if (failures) fprintf(stderr, "%d failures\n", failures);
  return failures ? 1 : 0;
}
