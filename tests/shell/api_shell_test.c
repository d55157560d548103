/* Acts as an app shell for the server API client, the two guards and the host interfaces: dlopen and the
 * generated headers only. The first library is the shipped one, the second its test copy, whose test-only
 * exports hand a shell's own object back as a handle. */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kestrin_core.h"
#include "kestrin_testing.h"
#include "shell_buffers.h"
#include "shell_calls.h"
#include "vesk_client_kit.h"

/* Lays out one job in the order the library reads it. Nothing in the bytes names a field, so a
   change of order or width here would be read as different values or refused. */
static void put_job(Bytes* b, const char* id, int32_t status) {
  put_str(b, id);
  put_str(b, "download");
  put_str(b, "Image");
  put_be(b, (uint32_t)status, 4);
  put_be(b, 1, 1);
  /* The float travels as its bit pattern: the exponent bits of 0x3f000000 hold 126, and 126 - 127
     = -1 gives 2^-1. */
  put_be(b, 0x3f000000, 4); /* 0.5f */
  put_str(b, "halfway");
  put_be(b, 1000, 8);
  put_be(b, 2000, 8);
  put_str(b, "stick-1");
}

/* Counts releases by handle. The handle is used directly as the index, so each one the tests pick
   must stay below 64; the largest now is 22. */
static int frees[64];
/* Serves as the free slot of each callback table here, so the counts tell when the library has let
   go of a given shell object. */
static void free_handle(uint64_t handle) { ++frees[handle]; }

/* ---- the shell's tables */

static int token_asked = 0;
/* Keeps the text of the latest blocked request, because the buffer it came in is released before
   the slot returns. */
static char guard_told[256];

static void token_slot(uint64_t handle, KestrinBuffer* result, KestrinCallStatus* status) {
  (void)handle;
  (void)status;
  /* Counted so that check_shipped can show that a refused request never got as far as asking for a
     token. */
  ++token_asked;
  *result = text_buffer("tok");
}
static void guard_enabled(uint64_t handle, int8_t* result, KestrinCallStatus* status) {
  (void)status;
  /* Handle 7 answers that the guard is enabled and other handles answer no. That difference lets
     the install check tell which of two guards is in force. */
  note("enabled", NULL, 0);
  *result = handle == 7 ? 1 : 0;
}
static void guard_blocked(uint64_t handle, KestrinBuffer what, void* result, KestrinCallStatus* status) {
  (void)handle;
  (void)result;
  /* The release gets a status of its own, so it cannot disturb the one the library passed in. */
  KestrinCallStatus st = fresh();
  (void)status;
  /* The buffer carries a length and is not relied on to end in a zero byte, hence the bounded
     format. The copy has to come before the release below. */
  snprintf(guard_told, sizeof guard_told, "%.*s", (int)what.length, (const char*)what.data);
  note("blocked", what.data, what.length);
  release_buffer(what, &st);
}
static void probe_on_ui(uint64_t handle, int8_t* result, KestrinCallStatus* status) {
  (void)handle;
  (void)status;
  note("on_ui_thread", NULL, 0);
  *result = 1;
}
/* Makes a slot that records its name and its argument. The name is the only thing that tells these
   slots apart in the log, so it must match the string later given to expect_call. */
#define ARG_SLOT(fn, name)                                                                   \
  static void fn(uint64_t handle, KestrinBuffer arg, void* result, KestrinCallStatus* status) { \
    (void)handle;                                                                            \
    (void)result;                                                                            \
    (void)status;                                                                            \
    note_arg(name, arg);                                                                     \
  }
#define PLAIN_SLOT(fn, name)                                                 \
  static void fn(uint64_t handle, void* result, KestrinCallStatus* status) { \
    (void)handle;                                                            \
    (void)result;                                                            \
    (void)status;                                                            \
    note(name, NULL, 0);                                                     \
  }
/* Records two entries under one name, first argument first, which is why each such call below is
   followed by two expectations. */
#define TWO_ARG_SLOT(fn, name)                                                                                \
  static void fn(uint64_t handle, KestrinBuffer a, KestrinBuffer b, void* result, KestrinCallStatus* status) { \
    (void)handle;                                                                                             \
    (void)result;                                                                                             \
    (void)status;                                                                                             \
    note_arg(name, a);                                                                                        \
    note_arg(name, b);                                                                                        \
  }
ARG_SLOT(probe_blocked, "blocked")
ARG_SLOT(report_slot, "report")
ARG_SLOT(on_jobs_slot, "on_jobs")
ARG_SLOT(acquire_slot, "acquire")
ARG_SLOT(release_slot, "release")
ARG_SLOT(on_items_slot, "on_items")
ARG_SLOT(on_toast_slot, "on_toast")
ARG_SLOT(haptic_slot, "haptic")
TWO_ARG_SLOT(notify_slot, "notify")
TWO_ARG_SLOT(log_slot, "log")
TWO_ARG_SLOT(start_recording_slot, "start_recording")
TWO_ARG_SLOT(report_error_slot, "report_error")
PLAIN_SLOT(chat_drain_slot, "schedule_chat_drain")
PLAIN_SLOT(voice_drain_slot, "schedule_voice_drain")
PLAIN_SLOT(stop_slot, "stop_recording")
PLAIN_SLOT(cancel_slot, "cancel_recording")
static void storage_dir_slot(uint64_t handle, KestrinBuffer* result, KestrinCallStatus* status) {
  (void)handle;
  (void)status;
  note("storage_dir", NULL, 0);
  *result = text_buffer("/data");
}
static void has_identity_slot(uint64_t handle, int8_t* result, KestrinCallStatus* status) {
  (void)handle;
  (void)status;
  note("has_identity", NULL, 0);
  *result = 1;
}
static void decode_samples_slot(uint64_t handle, KestrinBuffer path, KestrinBuffer* result, KestrinCallStatus* status) {
  (void)handle;
  (void)status;
  /* After the presence byte come a big-endian count of 1 and 0x3f800000, the bits of 1.0 as a
     32-bit float: 1 + 4 + 4 = 9 bytes. */
  static const uint8_t samples[] = {1, 0, 0, 0, 1, 0x3f, 0x80, 0, 0}; /* some([1.0]) */
  note_arg("decode_samples", path);
  *result = bytes_buffer(samples, sizeof samples);
}

/* ---- the shipped library: KestrinApi, the read-only refusal, the checksums */

static void check_shipped(const char* path) {
  /* The p_ pointers used below are looked up in the library opened here, so none of them may be
     called after the dlclose at the end. */
  open_library(path);

  /* The checksums the shells were built against. */
  static const Checksum sums[] = {
      {"kestrin_ffi_kestrin_core_checksum_constructor_kestrinapi_create", 0x5e6b},
      {"kestrin_ffi_kestrin_core_checksum_method_kestrinapi_accountmgraction", 0x5a26},
      {"kestrin_ffi_kestrin_core_checksum_method_kestrinapi_accountmgrstate", 0x1bc9},
      {"kestrin_ffi_kestrin_core_checksum_method_kestrinapi_clientreport", 0xce39},
      {"kestrin_ffi_kestrin_core_checksum_method_kestrinapi_deletevoicerecording", 0xd966},
      {"kestrin_ffi_kestrin_core_checksum_method_kestrinapi_launch", 0xaf59},
      {"kestrin_ffi_kestrin_core_checksum_method_kestrinapi_macbookclipboard", 0xfa5b},
      {"kestrin_ffi_kestrin_core_checksum_method_kestrinapi_reportjob", 0xe937},
      {"kestrin_ffi_kestrin_core_checksum_method_kestrinapi_reportrunningversion", 0xe447},
      {"kestrin_ffi_kestrin_core_checksum_method_kestrinapi_spawndefault", 0x166c},
      {"kestrin_ffi_kestrin_core_checksum_func_install_ui_thread_guard", 0xb3db},
      {"kestrin_ffi_kestrin_core_checksum_method_uithreadprobe_on_ui_thread", 0x5e91},
      {"kestrin_ffi_kestrin_core_checksum_method_uithreadprobe_blocked", 0x68d4},
      {"kestrin_ffi_kestrin_core_checksum_func_install_e2e_guard", 0x56d0},
      {"kestrin_ffi_kestrin_core_checksum_method_e2eguard_enabled", 0x70bf},
      {"kestrin_ffi_kestrin_core_checksum_method_e2eguard_blocked", 0xbeaa},
      {"kestrin_ffi_kestrin_core_checksum_method_jobreporter_report", 0x8617},
      {"kestrin_ffi_kestrin_core_checksum_method_jobslistener_on_jobs", 0x73ae},
      {"kestrin_ffi_kestrin_core_checksum_method_keepalive_acquire", 0x7b23},
      {"kestrin_ffi_kestrin_core_checksum_method_keepalive_release", 0x3700},
      {"kestrin_ffi_kestrin_core_checksum_method_chatoutboxlistener_on_items", 0x990d},
      {"kestrin_ffi_kestrin_core_checksum_method_kestrinapi_answerquestion", 0x0b2b},
      {"kestrin_ffi_kestrin_core_checksum_method_kestrinapi_chatbackfill", 0x3f73},
      {"kestrin_ffi_kestrin_core_checksum_method_kestrinapi_chatoutboxstates", 0xf81c},
      {"kestrin_ffi_kestrin_core_checksum_method_kestrinapi_chatreact", 0x5b0f},
      {"kestrin_ffi_kestrin_core_checksum_method_kestrinapi_chatreactions", 0x0ee8},
      {"kestrin_ffi_kestrin_core_checksum_method_kestrinapi_chatsendqueued", 0xd3c2},
      {"kestrin_ffi_kestrin_core_checksum_method_kestrinapi_decideplan", 0xd23d},
      {"kestrin_ffi_kestrin_core_checksum_method_kestrinapi_releasequestion", 0x6498},
      {"kestrin_ffi_kestrin_core_checksum_method_kestrinapi_transcribe", 0x3a14},
      {"kestrin_ffi_kestrin_core_checksum_method_kestrinapi_uploadfile", 0x8aac},
      {"kestrin_ffi_kestrin_core_checksum_func_voice_launch_heard_nothing", 0x3c8e},
      {"kestrin_ffi_kestrin_core_checksum_method_kestrinapi_cosignpending", 0x9ed2},
      {"kestrin_ffi_kestrin_core_checksum_method_kestrinapi_cosignsubmit", 0x6327},
      {"kestrin_ffi_kestrin_core_checksum_method_kestrinapi_reportrestoreimage", 0xea32},
  };
  /* Compared before any exported function is called, since a library whose interface differs could
     misread the arguments that follow. */
  CHECK_CHECKSUMS(sums);

  LOAD(kestrin_ffi_vesk_client_kit_fn_init_callback_tokensource);
  LOAD(kestrin_ffi_kestrin_core_fn_init_callback_e2eguard);
  LOAD(kestrin_ffi_kestrin_core_fn_func_install_e2e_guard);
  LOAD(kestrin_ffi_kestrin_core_fn_constructor_kestrinapi_create);
  LOAD(kestrin_ffi_kestrin_core_fn_clone_kestrinapi);
  LOAD(kestrin_ffi_kestrin_core_fn_free_kestrinapi);
  LOAD(kestrin_ffi_kestrin_core_fn_method_kestrinapi_spawndefault);
  /* Slots are matched by position, with the free slot last. Static storage keeps the tables valid
     after this function returns, however long the library holds on to them. */
  static const KestrinCallbackTable_vesk_client_kit_TokenSource tokens = {token_slot, free_handle};
  static const KestrinCallbackTable_kestrin_core_E2eGuard guard = {guard_enabled, guard_blocked, free_handle};
  /* A handle is just a number to the library, which reaches the shell's object through the table,
     so the tables must be registered before any handle is passed. */
  p_kestrin_ffi_vesk_client_kit_fn_init_callback_tokensource(&tokens);
  p_kestrin_ffi_kestrin_core_fn_init_callback_e2eguard(&guard);

  KestrinCallStatus st = fresh();
  Bytes none_allowed = {{0}, 0};
  /* The empty list is a four-byte count of 0 with no elements after it. */
  put_be(&none_allowed, 0, 4);
  /* Handle 8 goes in first because its slot says "not enabled": if the second install failed to
     replace it, the request below would not be refused. */
  p_kestrin_ffi_kestrin_core_fn_func_install_e2e_guard(8, MAKE(none_allowed), &st);
  CHECK(st.code == 0 && frees[8] == 0);
  p_kestrin_ffi_kestrin_core_fn_func_install_e2e_guard(7, MAKE(none_allowed), &st);
  CHECK(st.code == 0 && frees[8] == 1); /* a second install releases the first */

  /* Handle 5 is the token source that the object now holds, and its release is checked at the end.
     Nothing has to listen at this address, because the calls made on the object are either refused
     or have nothing to send. */
  void* api = p_kestrin_ffi_kestrin_core_fn_constructor_kestrinapi_create(text_buffer("http://127.0.0.1:9///"), 5, &st);
  CHECK(st.code == 0 && api != NULL);
  /* Cloning returns the same pointer with one more reference. A method call consumes the reference
     it is given, so passing the clone keeps api usable for later calls. */
  void* clone = p_kestrin_ffi_kestrin_core_fn_clone_kestrinapi(api, &st);
  CHECK(st.code == 0 && clone == api);
  /* A length of 1 over a zeroed array makes a single 0 byte, which encodes an absent optional
     value. */
  Bytes no_model = {{0}, 1};
  KestrinBuffer spawned = p_kestrin_ffi_kestrin_core_fn_method_kestrinapi_spawndefault(
      clone, MAKE(no_model), &st);
  /* The typed error: KestrinError::Api (variant 6), status 403, the refusal's body. */
  Bytes refusal = {{0}, 0};
  put_be(&refusal, 6, 4);
  /* The status takes two bytes after the four of the variant, so the body's string starts at
     offset 6. */
  put_be(&refusal, 403, 2);
  put_str(&refusal, "{\"error\":\"e2e read-only\"}");
  /* Code 1 stands for a typed error whose encoded value is in error_buffer; an argument that
     cannot be converted gives code 2, as the second half shows. */
  CHECK(st.code == 1 && buffer_is(st.error_buffer, refusal.bytes, refusal.n));
  CHECK(spawned.length == 0);
  /* The error buffer belongs to the caller once the call returns, like a returned result, and is
     released here after the comparison. */
  release_buffer(st.error_buffer, &st);
  /* The guard hears the method and path of the blocked request, while the token count of 0 shows
     that the refusal came before any credentials were fetched. */
  CHECK(strcmp(guard_told, "POST /api/sessions") == 0);
  CHECK(token_asked == 0);

  /* A list in, a list out: no ids, so nothing is sent and the answer is the empty list. */
  LOAD(kestrin_ffi_kestrin_core_fn_method_kestrinapi_chatoutboxstates);
  /* The refused call left its code in st, so the next check begins with a fresh status. */
  st = fresh();
  Bytes no_ids = {{0}, 0};
  put_be(&no_ids, 0, 4);
  KestrinBuffer states = p_kestrin_ffi_kestrin_core_fn_method_kestrinapi_chatoutboxstates(
      p_kestrin_ffi_kestrin_core_fn_clone_kestrinapi(api, &st),
      MAKE(no_ids), &st);
  /* An empty list has the same bytes in both directions, so the input doubles as the expected
     answer. */
  CHECK(st.code == 0 && buffer_is(states, no_ids.bytes, no_ids.n));
  release_buffer(states, &st);

  /* A manifest with a plain http API elsewhere than loopback: the typed InvalidInput (variant 1). */
  LOAD(kestrin_ffi_kestrin_core_fn_func_instance_parse);
  st = fresh();
  KestrinBuffer manifest = p_kestrin_ffi_kestrin_core_fn_func_instance_parse(text_buffer("{\"api\":\"http://example.com\"}"), &st);
  Bytes invalid = {{0}, 0};
  put_be(&invalid, 1, 4);
  put_str(&invalid, "api: must be an https URL");
  CHECK(st.code == 1 && buffer_is(st.error_buffer, invalid.bytes, invalid.n));
  CHECK(manifest.length == 0);
  release_buffer(st.error_buffer, &st);

  LOAD(kestrin_ffi_kestrin_core_fn_func_voice_launch_heard_nothing);
  st = fresh();
  /* The text is identical in both calls, so the status alone decides: 422 counts as nothing heard
     and 400 does not. */
  CHECK(p_kestrin_ffi_kestrin_core_fn_func_voice_launch_heard_nothing(422, text_buffer("unusable audio; empty transcript"), &st) == 1);
  CHECK(p_kestrin_ffi_kestrin_core_fn_func_voice_launch_heard_nothing(400, text_buffer("unusable audio; empty transcript"), &st) == 0);
  CHECK(st.code == 0);

  st = fresh();
  /* Checked just before the free, so that the count of 1 afterwards can only come from this
     release. The clones handed to methods are already used up. */
  CHECK(frees[5] == 0);
  p_kestrin_ffi_kestrin_core_fn_free_kestrinapi(api, &st);
  CHECK(st.code == 0);
  CHECK(frees[5] == 1); /* the last reference released the token source */
  CHECK(frees[7] == 0); /* the guard stays installed */
  dlclose(lib);
}

/* ---- the test copy: each call-through export reaches the shell's slot with its arguments */

static void check_call_throughs(const char* path) {
  open_library(path);
  KestrinCallStatus st = fresh();
  /* The expected log is built beside the calls and has the same size as the real one. The real log
     is emptied first, because the shipped check has already recorded guard calls in it. */
  char expected[sizeof calls] = "";
  calls[0] = 0;

  /* Each value is encoded once and then serves both as the argument and as the expectation, so the
     comparison shows that the bytes came through the library unchanged. */
  Bytes what = {{0}, 0}, job = {{0}, 0}, jobs = {{0}, 0}, job_id = {{0}, 0}, items = {{0}, 0};
  put_str(&what, "GET /x");
  put_job(&job, "j1", 1);
  /* A list is a four-byte count followed by its elements back to back. Statuses 2 and 4 here and 1
     above are accepted; 0 and 5 are refused further down. */
  put_be(&jobs, 2, 4);
  put_job(&jobs, "j1", 2);
  put_job(&jobs, "j2", 4);
  put_str(&job_id, "j1");
  /* The count of 1 is followed directly by the item's fields, without names or padding, so their
     order and widths have to match the record the library expects. */
  put_be(&items, 1, 4);
  put_str(&items, "c1");
  put_str(&items, "claude1");
  put_str(&items, "hi");
  put_be(&items, 1700, 8);
  put_be(&items, 1, 1);
  put_str(&items, "offline");
  put_be(&items, 0, 1);
  put_be(&items, 1, 1);
  put_be(&items, 1800, 8);

  /* UiThreadProbe and E2eGuard */
  LOAD(kestrin_ffi_kestrin_core_fn_init_callback_uithreadprobe);
  LOAD(kestrin_ffi_kestrin_core_fn_init_callback_e2eguard);
  LOAD(kestrin_ffi_kestrin_core_fn_func_probe_handle_ui_thread_probe);
  LOAD(kestrin_ffi_kestrin_core_fn_func_probe_handle_e2e_guard);
  LOAD(kestrin_ffi_kestrin_core_fn_method_uithreadprobe_on_ui_thread);
  LOAD(kestrin_ffi_kestrin_core_fn_method_uithreadprobe_blocked);
  LOAD(kestrin_ffi_kestrin_core_fn_method_e2eguard_enabled);
  LOAD(kestrin_ffi_kestrin_core_fn_method_e2eguard_blocked);
  LOAD(kestrin_ffi_kestrin_core_fn_free_uithreadprobe);
  LOAD(kestrin_ffi_kestrin_core_fn_free_e2eguard);
  static const KestrinCallbackTable_kestrin_core_UiThreadProbe probe_table = {probe_on_ui, probe_blocked, free_handle};
  static const KestrinCallbackTable_kestrin_core_E2eGuard guard_table = {guard_enabled, guard_blocked, free_handle};
  /* Tables registered with the shipped library do not carry over to this one, so the guard's table
     is registered again. */
  p_kestrin_ffi_kestrin_core_fn_init_callback_uithreadprobe(&probe_table);
  p_kestrin_ffi_kestrin_core_fn_init_callback_e2eguard(&guard_table);
  /* The export wraps the shell's handle 11 in an object that one method call consumes, so the next
     call needs a new one for the same handle. */
  void* probe = p_kestrin_ffi_kestrin_core_fn_func_probe_handle_ui_thread_probe(11, &st);
  CHECK(p_kestrin_ffi_kestrin_core_fn_method_uithreadprobe_on_ui_thread(probe, &st) == 1 && st.code == 0);
  expect_call(expected, "on_ui_thread", NULL);
  probe = p_kestrin_ffi_kestrin_core_fn_func_probe_handle_ui_thread_probe(11, &st);
  p_kestrin_ffi_kestrin_core_fn_method_uithreadprobe_blocked(probe, MAKE(what), &st);
  expect_call(expected, "blocked", &what);
  /* Unloading the shipped copy may have released its installed guard, the shell's handle 7, already. */
  const int guard_frees_before = frees[7];
  /* The guard's releases are counted from the value saved just above, so the check below holds
     whether or not the unload has already added one. */
  void* guard = p_kestrin_ffi_kestrin_core_fn_func_probe_handle_e2e_guard(7, &st);
  CHECK(p_kestrin_ffi_kestrin_core_fn_method_e2eguard_enabled(guard, &st) == 1 && st.code == 0);
  expect_call(expected, "enabled", NULL);
  guard = p_kestrin_ffi_kestrin_core_fn_func_probe_handle_e2e_guard(7, &st);
  p_kestrin_ffi_kestrin_core_fn_method_e2eguard_blocked(guard, MAKE(what), &st);
  expect_call(expected, "blocked", &what);
  CHECK(frees[11] == 2 && frees[7] - guard_frees_before == 2); /* each call consumed its handle */

  /* Jobs, keep-alive and the chat outbox */
  LOAD(kestrin_ffi_kestrin_core_fn_init_callback_jobreporter);
  LOAD(kestrin_ffi_kestrin_core_fn_init_callback_jobslistener);
  LOAD(kestrin_ffi_kestrin_core_fn_init_callback_keepalive);
  LOAD(kestrin_ffi_kestrin_core_fn_init_callback_chatoutboxlistener);
  LOAD(kestrin_ffi_kestrin_core_fn_func_probe_handle_job_reporter);
  LOAD(kestrin_ffi_kestrin_core_fn_func_probe_handle_jobs_listener);
  LOAD(kestrin_ffi_kestrin_core_fn_func_probe_handle_keep_alive);
  LOAD(kestrin_ffi_kestrin_core_fn_func_probe_handle_chat_outbox_listener);
  LOAD(kestrin_ffi_kestrin_core_fn_method_jobreporter_report);
  LOAD(kestrin_ffi_kestrin_core_fn_method_jobslistener_on_jobs);
  LOAD(kestrin_ffi_kestrin_core_fn_method_keepalive_acquire);
  LOAD(kestrin_ffi_kestrin_core_fn_method_keepalive_release);
  LOAD(kestrin_ffi_kestrin_core_fn_method_chatoutboxlistener_on_items);
  LOAD(kestrin_ffi_kestrin_core_fn_clone_keepalive);
  LOAD(kestrin_ffi_kestrin_core_fn_free_keepalive);
  /* As with the other tables, position decides which slot is called: acquire comes before release,
     and two swapped slots of the same type would still compile. */
  static const KestrinCallbackTable_kestrin_core_JobReporter reporter_table = {report_slot, free_handle};
  static const KestrinCallbackTable_kestrin_core_JobsListener jobs_table = {on_jobs_slot, free_handle};
  static const KestrinCallbackTable_kestrin_core_KeepAlive keep_table = {acquire_slot, release_slot, free_handle};
  static const KestrinCallbackTable_kestrin_core_ChatOutboxListener outbox_table = {on_items_slot, free_handle};
  p_kestrin_ffi_kestrin_core_fn_init_callback_jobreporter(&reporter_table);
  p_kestrin_ffi_kestrin_core_fn_init_callback_jobslistener(&jobs_table);
  p_kestrin_ffi_kestrin_core_fn_init_callback_keepalive(&keep_table);
  p_kestrin_ffi_kestrin_core_fn_init_callback_chatoutboxlistener(&outbox_table);
  /* The object is made inside the argument list because the call consumes it; there is nothing
     left to free afterwards. */
  p_kestrin_ffi_kestrin_core_fn_method_jobreporter_report(
      p_kestrin_ffi_kestrin_core_fn_func_probe_handle_job_reporter(12, &st), MAKE(job), &st);
  CHECK(st.code == 0);
  expect_call(expected, "report", &job);
  p_kestrin_ffi_kestrin_core_fn_method_jobslistener_on_jobs(
      p_kestrin_ffi_kestrin_core_fn_func_probe_handle_jobs_listener(13, &st), MAKE(jobs), &st);
  CHECK(st.code == 0);
  expect_call(expected, "on_jobs", &jobs);
  /* This object is kept across two calls, unlike the ones before it, so each call receives a clone
     and the original remains ours to free. */
  void* keep = p_kestrin_ffi_kestrin_core_fn_func_probe_handle_keep_alive(14, &st);
  p_kestrin_ffi_kestrin_core_fn_method_keepalive_acquire(p_kestrin_ffi_kestrin_core_fn_clone_keepalive(keep, &st),
                                                         MAKE(job), &st);
  expect_call(expected, "acquire", &job);
  p_kestrin_ffi_kestrin_core_fn_method_keepalive_release(p_kestrin_ffi_kestrin_core_fn_clone_keepalive(keep, &st),
                                                         MAKE(job_id), &st);
  expect_call(expected, "release", &job_id);
  /* Both clones are consumed by now, yet the shell's object is still held by the original
     reference; only freeing that one below raises the count to 1. */
  CHECK(frees[14] == 0);
  p_kestrin_ffi_kestrin_core_fn_free_keepalive(keep, &st);
  CHECK(frees[14] == 1);
  p_kestrin_ffi_kestrin_core_fn_method_chatoutboxlistener_on_items(
      p_kestrin_ffi_kestrin_core_fn_func_probe_handle_chat_outbox_listener(15, &st), MAKE(items), &st);
  CHECK(st.code == 0);
  expect_call(expected, "on_items", &items);

  /* A job status out of range fails the call before the shell is called, naming the argument. */
  for (int bad = 0; bad < 2; ++bad) {
    Bytes wrong = {{0}, 0};
    /* The first pass writes 5 and the second 0, one step beyond the highest and the lowest status
       used above. */
    put_job(&wrong, "j1", bad == 0 ? 5 : 0);
    st = fresh();
    /* No expectation is added in this loop, so if the slot were reached after all, the extra entry
       would show in the final comparison of the logs. */
    p_kestrin_ffi_kestrin_core_fn_method_jobreporter_report(
        p_kestrin_ffi_kestrin_core_fn_func_probe_handle_job_reporter(12, &st), MAKE(wrong), &st);
    const char* text = bad == 0 ? "Failed to convert arg 'job': Invalid JobStatus enum value: 5"
                                : "Failed to convert arg 'job': Invalid JobStatus enum value: 0";
    /* Code 2 marks the failed conversion, and its buffer holds the bare message text, not an
       encoded error as with code 1. */
    CHECK(st.code == 2 && buffer_is(st.error_buffer, text, strlen(text)));
    release_buffer(st.error_buffer, &st);
  }
  st = fresh();

  /* AppHost and ToastListener */
  LOAD(kestrin_ffi_kestrin_core_fn_init_callback_apphost);
  LOAD(kestrin_ffi_kestrin_core_fn_init_callback_toastlistener);
  LOAD(kestrin_ffi_kestrin_core_fn_func_probe_handle_app_host);
  LOAD(kestrin_ffi_kestrin_core_fn_func_probe_handle_toast_listener);
  LOAD(kestrin_ffi_kestrin_core_fn_clone_apphost);
  LOAD(kestrin_ffi_kestrin_core_fn_free_apphost);
  LOAD(kestrin_ffi_kestrin_core_fn_method_apphost_storage_dir);
  LOAD(kestrin_ffi_kestrin_core_fn_method_apphost_has_identity);
  LOAD(kestrin_ffi_kestrin_core_fn_method_apphost_haptic);
  LOAD(kestrin_ffi_kestrin_core_fn_method_apphost_notify);
  LOAD(kestrin_ffi_kestrin_core_fn_method_apphost_log);
  LOAD(kestrin_ffi_kestrin_core_fn_method_apphost_schedule_chat_drain);
  LOAD(kestrin_ffi_kestrin_core_fn_method_apphost_schedule_voice_drain);
  LOAD(kestrin_ffi_kestrin_core_fn_method_apphost_start_recording);
  LOAD(kestrin_ffi_kestrin_core_fn_method_apphost_stop_recording);
  LOAD(kestrin_ffi_kestrin_core_fn_method_apphost_cancel_recording);
  LOAD(kestrin_ffi_kestrin_core_fn_method_apphost_decode_samples);
  LOAD(kestrin_ffi_kestrin_core_fn_method_apphost_report_error);
  LOAD(kestrin_ffi_kestrin_core_fn_method_toastlistener_on_toast);
  /* The slots must follow the table's order exactly. Several share one signature, so a swap would
     pass the compiler and show only as a wrong name in the log. */
  static const KestrinCallbackTable_kestrin_core_AppHost host_table = {
      storage_dir_slot, has_identity_slot, haptic_slot, notify_slot, log_slot, chat_drain_slot, voice_drain_slot,
      start_recording_slot, stop_slot, cancel_slot, decode_samples_slot, report_error_slot, free_handle};
  static const KestrinCallbackTable_kestrin_core_ToastListener toast_table = {on_toast_slot, free_handle};
  p_kestrin_ffi_kestrin_core_fn_init_callback_apphost(&host_table);
  p_kestrin_ffi_kestrin_core_fn_init_callback_toastlistener(&toast_table);
  void* host = p_kestrin_ffi_kestrin_core_fn_func_probe_handle_app_host(21, &st);
/* Each use takes a new reference, because the method it is passed to consumes one. The macro
   relies on host and st being in scope. */
#define HOST p_kestrin_ffi_kestrin_core_fn_clone_apphost(host, &st)
  Bytes medium = {{0}, 0}, title = {{0}, 0}, text = {{0}, 0}, draft = {{0}, 0}, target = {{0}, 0}, file = {{0}, 0};
  /* Kind 2 is accepted and reaches the slot, whereas 6 is refused near the end of this function. */
  put_be(&medium, 2, 4);
  put_str(&title, "Done");
  put_str(&text, "Backup finished");
  put_be(&draft, 2, 4);
  put_be(&target, 1, 1);
  put_str(&target, "claude1");
  put_str(&file, "/data/a.m4a");
  KestrinBuffer dir = p_kestrin_ffi_kestrin_core_fn_method_apphost_storage_dir(HOST, &st);
  /* The returned string is just its five bytes, with no length in front, and has to be released by
     the caller. */
  CHECK(st.code == 0 && buffer_is(dir, "/data", 5));
  release_buffer(dir, &st);
  expect_call(expected, "storage_dir", NULL);
  CHECK(p_kestrin_ffi_kestrin_core_fn_method_apphost_has_identity(HOST, &st) == 1 && st.code == 0);
  expect_call(expected, "has_identity", NULL);
  p_kestrin_ffi_kestrin_core_fn_method_apphost_haptic(HOST, MAKE(medium), &st);
  expect_call(expected, "haptic", &medium);
  p_kestrin_ffi_kestrin_core_fn_method_apphost_notify(HOST, MAKE(title), MAKE(text), &st);
  /* Finding the title before the text shows that the two arguments were not swapped on their way
     to the slot. */
  expect_call(expected, "notify", &title);
  expect_call(expected, "notify", &text);
  p_kestrin_ffi_kestrin_core_fn_method_apphost_log(HOST, MAKE(title), MAKE(text), &st);
  expect_call(expected, "log", &title);
  expect_call(expected, "log", &text);
  p_kestrin_ffi_kestrin_core_fn_method_apphost_schedule_chat_drain(HOST, &st);
  expect_call(expected, "schedule_chat_drain", NULL);
  p_kestrin_ffi_kestrin_core_fn_method_apphost_schedule_voice_drain(HOST, &st);
  expect_call(expected, "schedule_voice_drain", NULL);
  p_kestrin_ffi_kestrin_core_fn_method_apphost_start_recording(HOST, MAKE(draft), MAKE(target), &st);
  expect_call(expected, "start_recording", &draft);
  expect_call(expected, "start_recording", &target);
  p_kestrin_ffi_kestrin_core_fn_method_apphost_stop_recording(HOST, &st);
  expect_call(expected, "stop_recording", NULL);
  p_kestrin_ffi_kestrin_core_fn_method_apphost_cancel_recording(HOST, &st);
  expect_call(expected, "cancel_recording", NULL);
  /* These are the same nine bytes that decode_samples_slot hands out, so equality means the
     optional list of floats survived decoding and encoding. */
  static const uint8_t samples[] = {1, 0, 0, 0, 1, 0x3f, 0x80, 0, 0};
  KestrinBuffer decoded = p_kestrin_ffi_kestrin_core_fn_method_apphost_decode_samples(HOST, MAKE(file), &st);
  CHECK(st.code == 0 && buffer_is(decoded, samples, sizeof samples));
  release_buffer(decoded, &st);
  /* The slot's argument is checked apart from its result: the path has to reach the shell as well
     as the samples coming back. */
  expect_call(expected, "decode_samples", &file);
  p_kestrin_ffi_kestrin_core_fn_method_apphost_report_error(HOST, MAKE(title), MAKE(text), &st);
  expect_call(expected, "report_error", &title);
  expect_call(expected, "report_error", &text);
  CHECK(st.code == 0);

  Bytes six = {{0}, 0};
  put_be(&six, 6, 4);
  st = fresh();
  /* The refusal happens while the argument is converted and names it as 'kind'. As with the bad
     job status, no call is expected in the log. */
  p_kestrin_ffi_kestrin_core_fn_method_apphost_haptic(HOST, MAKE(six), &st);
  const char* haptic_refusal = "Failed to convert arg 'kind': Invalid Haptic enum value: 6";
  CHECK(st.code == 2 && buffer_is(st.error_buffer, haptic_refusal, strlen(haptic_refusal)));
  release_buffer(st.error_buffer, &st);
  st = fresh();
  /* Only clones were handed to the methods, so the original reference is still held and is freed
     here. */
  p_kestrin_ffi_kestrin_core_fn_free_apphost(host, &st);
  CHECK(st.code == 0);

  Bytes toast = {{0}, 0};
  put_be(&toast, 1, 1);
  put_str(&toast, "Saved");
  p_kestrin_ffi_kestrin_core_fn_method_toastlistener_on_toast(
      p_kestrin_ffi_kestrin_core_fn_func_probe_handle_toast_listener(22, &st), MAKE(toast), &st);
  CHECK(st.code == 0);
  expect_call(expected, "on_toast", &toast);

  /* The logs are compared once, after the last call, so a missing, extra or reordered slot call
     anywhere above is caught here. */
  check_calls(expected);
  dlclose(lib);
}

int main(int argc, char** argv) {
  /* Exit code 2 is kept for wrong usage, so that it can be told from failed checks, which give 1. */
  if (argc != 3) {
    fprintf(stderr, "usage: %s <libkestrin_core.so> <libkestrin_core_testing.so>\n", argv[0]);
    return 2;
  }
  /* The release counts carry over from this check into the next, which is why the second one
     measures handle 7 from a saved value. */
  check_shipped(argv[1]);
  check_call_throughs(argv[2]);
  /* The failure count is shared by both checks, so the message and exit status speak for the two
     libraries together. */
  if (failures == 0) printf("api shell checks passed\n");
  return failures == 0 ? 0 : 1;
}
