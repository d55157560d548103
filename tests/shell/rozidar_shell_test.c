/* Acts as the Mac shell for the Rozidar backup: dlopen and the generated headers only. The shell's host, store, events
 * and unlock tables drive one RESTORE; the host's run hands the program's lines to the library's own line sink
 * through its RozidarLines entry; and the library's plugin unlock, called through its RozidarUnlock entry in a build
 * without escrow, answers with the typed YubiKeyError. */
#include <dlfcn.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "kestrin_core.h"
#include "shell_buffers.h"

/* Drives a restore through the library's C entries and checks what comes back on both sides. After
   the entries are loaded, the library's own unlock is tried first, and then the callback tables
   are registered, a runner is built over them and one restore is started. The library calls back
   into the slots: the unlock supplies an identity, the host's run compares it and feeds three
   lines to the sink, and the end report lands in shared variables. The main thread polls those
   variables, compares the closing line and the phase byte for byte, and returns nonzero if a check
   failed. */
static void (*lines_line)(void*, KestrinBuffer, KestrinCallStatus*);
static void* (*lines_clone)(void*, KestrinCallStatus*);
static void (*lines_free)(void*, KestrinCallStatus*);
static void (*session_free)(void*, KestrinCallStatus*);

/* ---- the shell's host: one run that reports three lines and exits 1 */

static const char* kIdentity = "AGE-SECRET-KEY-1SHELLTESTIDENTITY";
/* Written on the runner's threads, read on the main one. */
static atomic_int runs = 0, identity_ok = 0, lines_sent = 0, ended = 0, ended_done = -1;
/* Not atomic itself: it is filled before ended is set and read only after ended is seen, so the
   flag orders the two threads. */
static char end_line[1024];

/* Appends one drive field by field; order and widths are the wire format, so neither can change
   alone. The probe and the restore request both use it, which makes the drive asked for the same
   one the host reports. */
static void put_drive(Bytes* b) {
  put_str(b, "1A2B-3C4D"); /* uuid */
  put_str(b, "disk4");     /* disk */
  put_be(b, 1, 1);         /* labelled */
  put_be(b, 0, 1);         /* fstype: none */
  put_be(b, 0, 1);         /* size: none */
}

static void host_probe(uint64_t handle, KestrinBuffer* result, KestrinCallStatus* status) {
  (void)handle;
  (void)status;
  Bytes p = {{0}, 0};
  put_be(&p, 1, 1);   /* vm_ready */
  put_str(&p, "");    /* missing */
  /* A sequence starts with its count in four bytes, and the elements follow with nothing between
     them. */
  put_be(&p, 1, 4);   /* one drive */
  put_drive(&p);
  *result = MAKE(p);
}

static void send_line(void* lines, const char* text) {
  KestrinCallStatus st = fresh();
  /* A method entry takes over the object pointer it is given, so it gets a clone and the caller's
     sink stays usable for the next line. */
  lines_line(lines_clone(lines, &st), text_buffer(text), &st);
  CHECK(st.code == 0);
  ++lines_sent;
}

static void host_run(uint64_t handle, KestrinBuffer drive, KestrinBuffer identity, void* lines, KestrinBuffer* result,
                     KestrinCallStatus* status) {
  (void)handle;
  (void)status;
  ++runs;
  /* Compared before the drop below, since the buffer's bytes are gone once it is released. */
  identity_ok = buffer_is(identity, kIdentity, strlen(kIdentity));
  drop(drive);
  drop(identity);
  send_line(lines, "[  1.0] stage guards: ok");
  /* This line decides the closing text: "container" and "wrong key" come back in the end report as
     step 4 of 11 with that reason. */
  send_line(lines, "stage container: FAIL: wrong key");
  send_line(lines, "vesk-rozidar-vm: exit 1");
  KestrinCallStatus st = fresh();
  /* The sink was handed over with the call, so it is released here, after the last line has been
     sent through it. */
  lines_free(lines, &st);
  CHECK(st.code == 0);
  Bytes exit = {{0}, 0};
  put_be(&exit, 1, 4); /* code 1 */
  /* A zero byte marks an absent optional value and nothing follows it. With exit code 1 this gives
     the phase that speaks of a stop without a report. */
  put_be(&exit, 0, 1); /* no report line */
  *result = MAKE(exit);
}

static void host_cancel(uint64_t handle, void* result, KestrinCallStatus* status) {
  (void)handle;
  (void)result;
  (void)status;
}
static void host_detached(uint64_t handle, KestrinBuffer* result, KestrinCallStatus* status) {
  (void)handle;
  (void)status;
  /* The lone zero byte is an absent value: no detached run, and no log text either, as
     host_log_text answers through this slot. */
  const uint8_t none = 0;
  *result = bytes_buffer(&none, 1);
}
static void host_resume(uint64_t handle, void* lines, KestrinBuffer* result, KestrinCallStatus* status) {
  (void)handle;
  (void)result;
  KestrinCallStatus st = fresh();
  /* The sink is owned here even when the call fails, so it is released before the error is filled
     in. The result stays unwritten. */
  lines_free(lines, &st);
  status->code = 2;
  status->error_buffer = text_buffer("no detached run");
}
static void host_log_dir(uint64_t handle, KestrinBuffer* result, KestrinCallStatus* status) {
  (void)handle;
  (void)status;
  Bytes d = {{0}, 0};
  /* A one byte marks the optional value as present, and the string follows it. */
  put_be(&d, 1, 1);
  put_str(&d, "/logs/run-1");
  *result = MAKE(d);
}
static void host_log_text(uint64_t handle, KestrinBuffer* result, KestrinCallStatus* status) {
  host_detached(handle, result, status);
}
static void host_reveal_log(uint64_t handle, void* result, KestrinCallStatus* status) {
  host_cancel(handle, result, status);
}
static void host_free(uint64_t handle) { (void)handle; }

/* ---- the store: empty, and nothing kept */

static void kv_get(uint64_t handle, KestrinBuffer key, KestrinBuffer* result, KestrinCallStatus* status) {
  (void)handle;
  (void)status;
  drop(key);
  /* Every key reads as absent, whatever kv_put was given before. */
  const uint8_t none = 0;
  *result = bytes_buffer(&none, 1);
}
static void kv_put(uint64_t handle, KestrinBuffer key, KestrinBuffer value, void* result, KestrinCallStatus* status) {
  (void)handle;
  (void)result;
  (void)status;
  drop(key);
  drop(value);
}
static void kv_free(uint64_t handle) { (void)handle; }

/* ---- the events: the end of the run */

static void ev_notify(uint64_t handle, KestrinBuffer title, KestrinBuffer body, void* result, KestrinCallStatus* status) {
  (void)handle;
  (void)result;
  (void)status;
  drop(title);
  drop(body);
}
static void ev_report_end(uint64_t handle, int8_t done, KestrinBuffer line, void* result, KestrinCallStatus* status) {
  (void)handle;
  (void)result;
  (void)status;
  /* Clipped to leave room for the terminator: a line of 2000 bytes would be kept as its first
     1023, with the zero at index 1023. */
  size_t n = line.length < sizeof end_line - 1 ? (size_t)line.length : sizeof end_line - 1;
  memcpy(end_line, line.data, n);
  end_line[n] = 0;
  drop(line);
  /* Stored before ended, so that a reader who sees ended also sees this value and the finished
     text. It starts at -1, so a 0 can only come from a report. */
  ended_done = done;
  ended = 1;
}
static void ev_free(uint64_t handle) { (void)handle; }

/* ---- the shell's unlock: answers with the identity line */

static void shell_unlock(uint64_t handle, void* session, KestrinBuffer* result, KestrinCallStatus* status) {
  (void)handle;
  (void)status;
  KestrinCallStatus st = fresh();
  /* The session arrives owned, so it is released although this unlock has no use for it. The
     identity returned here is the one host_run expects to receive. */
  session_free(session, &st);
  *result = text_buffer(kIdentity);
}
static void unlock_free(uint64_t handle) { (void)handle; }

/* The library's plugin unlock, reached through its RozidarUnlock entry: no escrow in this build. */
static void plugin_unlock_without_escrow(void) {
  LOAD(kestrin_ffi_kestrin_core_fn_func_rozidar_plugin_unlock);
  LOAD(kestrin_ffi_kestrin_core_fn_method_rozidarunlock_unlock);
  LOAD(kestrin_ffi_kestrin_core_fn_clone_rozidarunlock);
  LOAD(kestrin_ffi_kestrin_core_fn_free_rozidarunlock);
  LOAD(kestrin_ffi_kestrin_core_fn_constructor_yubikeysession_new);
  KestrinCallStatus st = fresh();
  void* unlock = p_kestrin_ffi_kestrin_core_fn_func_rozidar_plugin_unlock(text_buffer("/bin/false"), &st);
  CHECK(st.code == 0 && unlock != NULL);
  void* session = p_kestrin_ffi_kestrin_core_fn_constructor_yubikeysession_new(&st);
  CHECK(st.code == 0 && session != NULL);
  /* The unlock is cloned because it is freed further down; the session is given away with this
     call and is not freed here. */
  KestrinBuffer line = p_kestrin_ffi_kestrin_core_fn_method_rozidarunlock_unlock(
      p_kestrin_ffi_kestrin_core_fn_clone_rozidarunlock(unlock, &st), session, &st);
  Bytes want = {{0}, 0};
  /* The expected error is variant 1 in four bytes, then its message, then a zero byte for an
     absent optional field. */
  put_be(&want, 1, 4);
  put_str(&want, "This build has no escrow copy of the key configured.");
  put_be(&want, 0, 1);
  CHECK(st.code == 1 && buffer_is(st.error_buffer, want.bytes, want.n));
  CHECK(line.length == 0);
  drop(st.error_buffer);
  /* The failed call left code 1 behind, so the status is reset before the free is checked for code
     0. */
  st = fresh();
  p_kestrin_ffi_kestrin_core_fn_free_rozidarunlock(unlock, &st);
  CHECK(st.code == 0);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <libkestrin_core.so>\n", argv[0]);
    return 2;
  }
  /* Has to come before any buffer is made, because it also loads the functions that create and
     release them. It ends the process if the library cannot be loaded. */
  open_library(argv[1]);
  LOAD(kestrin_ffi_kestrin_core_fn_method_rozidarlines_line);
  LOAD(kestrin_ffi_kestrin_core_fn_clone_rozidarlines);
  LOAD(kestrin_ffi_kestrin_core_fn_free_rozidarlines);
  LOAD(kestrin_ffi_kestrin_core_fn_free_yubikeysession);
  /* The slots run outside main and cannot see its loaded pointers, so these are copied to file
     scope before a callback can need them. */
  lines_line = p_kestrin_ffi_kestrin_core_fn_method_rozidarlines_line;
  lines_clone = p_kestrin_ffi_kestrin_core_fn_clone_rozidarlines;
  lines_free = p_kestrin_ffi_kestrin_core_fn_free_rozidarlines;
  session_free = p_kestrin_ffi_kestrin_core_fn_free_yubikeysession;

  plugin_unlock_without_escrow();

  LOAD(kestrin_ffi_kestrin_core_fn_init_callback_rozidarhost);
  LOAD(kestrin_ffi_kestrin_core_fn_init_callback_keyvaluestore);
  LOAD(kestrin_ffi_kestrin_core_fn_init_callback_rozidarevents);
  LOAD(kestrin_ffi_kestrin_core_fn_init_callback_rozidarunlock);
  LOAD(kestrin_ffi_kestrin_core_fn_constructor_rozidarrunner_new);
  LOAD(kestrin_ffi_kestrin_core_fn_method_rozidarrunner_restore);
  LOAD(kestrin_ffi_kestrin_core_fn_method_rozidarrunner_phase);
  LOAD(kestrin_ffi_kestrin_core_fn_clone_rozidarrunner);
  LOAD(kestrin_ffi_kestrin_core_fn_free_rozidarrunner);
  /* The tables are static, so their addresses stay valid for callbacks on other threads. The slots
     must keep the order of the generated struct's members. */
  static const KestrinCallbackTable_kestrin_core_RozidarHost host_table = {
      host_probe, host_run, host_cancel, host_detached, host_resume, host_log_dir, host_log_text, host_reveal_log,
      host_free};
  static const KestrinCallbackTable_kestrin_core_KeyValueStore kv_table = {kv_get, kv_put, kv_free};
  static const KestrinCallbackTable_kestrin_core_RozidarEvents events_table = {ev_notify, ev_report_end, ev_free};
  static const KestrinCallbackTable_kestrin_core_RozidarUnlock unlock_table = {shell_unlock, unlock_free};
  p_kestrin_ffi_kestrin_core_fn_init_callback_rozidarhost(&host_table);
  p_kestrin_ffi_kestrin_core_fn_init_callback_keyvaluestore(&kv_table);
  p_kestrin_ffi_kestrin_core_fn_init_callback_rozidarevents(&events_table);
  p_kestrin_ffi_kestrin_core_fn_init_callback_rozidarunlock(&unlock_table);

  KestrinCallStatus st = fresh();
  Bytes unlock = {{0}, 0};
  put_be(&unlock, 1, 1);
  put_be(&unlock, 4, 8); /* the shell's unlock handle */
  /* The slots ignore their handles, so 1, 2 and 3, like the unlock's 4, only need to be numbers. */
  void* runner = p_kestrin_ffi_kestrin_core_fn_constructor_rozidarrunner_new(1, 2, 3, MAKE(unlock), &st);
  CHECK(st.code == 0 && runner != NULL);

  Bytes d = {{0}, 0};
  put_drive(&d);
  p_kestrin_ffi_kestrin_core_fn_method_rozidarrunner_restore(p_kestrin_ffi_kestrin_core_fn_clone_rozidarrunner(runner, &st),
                                                             MAKE(d), &st);
  /* Code 0 says only that the restore was accepted; its outcome arrives later through
     ev_report_end. */
  CHECK(st.code == 0);
  /* Waits up to about five seconds (1000 sleeps of 5 ms) and leaves as soon as the end is
     reported. */
  for (int i = 0; i < 1000 && !ended; ++i) usleep(5000);
  CHECK(ended && ended_done == 0);
  CHECK(runs == 1 && identity_ok && lines_sent == 3);
  CHECK(strcmp(end_line, "Stopped at step 4 of 11, Opening the encrypted copy (container): wrong key. Exit code 1.") == 0);

  /* The card's phase: Failed (variant 6) with the words for an exit without a report. */
  KestrinBuffer phase = p_kestrin_ffi_kestrin_core_fn_method_rozidarrunner_phase(
      p_kestrin_ffi_kestrin_core_fn_clone_rozidarrunner(runner, &st), &st);
  /* The phase is worded from the exit code and the missing report, while the closing line above is
     worded from the failed stage, so one run yields two different texts. */
  Bytes want = {{0}, 0};
  put_be(&want, 6, 4);
  put_str(&want, "The restore stopped without a report (exit 1). The previous copy on the drive is kept. Tap RESTORE to "
                 "run it again.");
  CHECK(st.code == 0 && buffer_is(phase, want.bytes, want.n));
  drop(phase);
  p_kestrin_ffi_kestrin_core_fn_free_rozidarrunner(runner, &st);
  CHECK(st.code == 0);
  usleep(50000); /* the run thread's last steps after report_end */

  if (failures) fprintf(stderr, "%d failures\n", failures);
  return failures ? 1 : 0;
}
