/* Acts as an app shell for the voice exports: dlopen and the generated headers only. From the shipped library, the
 * two pure functions and a fixture voice outbox (queue, pass, pending, discard, payload path); from its test copy,
 * whose test-only exports hand a shell's own object back as a handle, the call-through exports of the four voice
 * callback interfaces, a dictation failing in the shell's table, and an outcome that does not decode. */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "kestrin_core.h"
#include "kestrin_testing.h"
#include "shell_buffers.h"
#include "shell_calls.h"

/* ---- the shipped library: the pure functions and the fixture outbox */

static void check_shipped(const char* path) {
  /* The library opened here is the one closed at the end of this function. It has to be open
     before the LOAD lines, since they resolve the exports the calls below go through. */
  open_library(path);
  KestrinCallStatus st = fresh();

  LOAD(kestrin_ffi_kestrin_core_fn_func_waveform_peaks);
  LOAD(kestrin_ffi_kestrin_core_fn_func_mic_level_smooth);
  Bytes samples = {{0}, 0};
  /* A list crosses as a 4-byte big-endian count followed by its items, here four floats. Asking
     for 2 peaks splits them into pairs: 0.5 and -1.0 give 1 because the sign is dropped, and 0.25
     and 0.1 give 0.25. */
  put_be(&samples, 4, 4);
  put_f32(&samples, 0.5f);
  put_f32(&samples, -1.0f);
  put_f32(&samples, 0.25f);
  put_f32(&samples, 0.1f);
  KestrinBuffer peaks = p_kestrin_ffi_kestrin_core_fn_func_waveform_peaks(MAKE(samples), 2, &st);
  static const uint8_t two_peaks[] = {1, 0, 0, 0, 2, 0x3f, 0x80, 0, 0, 0x3e, 0x80, 0, 0}; /* some([1, 0.25]) */
  CHECK(st.code == 0 && buffer_is(peaks, two_peaks, sizeof two_peaks));
  drop(peaks);
  /* Zero peaks is an answer, not an error: the call succeeds and returns the single byte 0, the
     tag for none. */
  KestrinBuffer none = p_kestrin_ffi_kestrin_core_fn_func_waveform_peaks(MAKE(samples), 0, &st);
  static const uint8_t absent[] = {0};
  CHECK(st.code == 0 && buffer_is(none, absent, sizeof absent));
  drop(none);
  /* Both results fit a move of 0.4 of the way from the first argument to the second: 0 + 0.4 * (1
     - 0) = 0.4, and 1 + 0.4 * (0 - 1) = 0.6. The comparison is exact, so a change in how the float
     is computed can fail it even when the value is nearly equal. */
  CHECK(p_kestrin_ffi_kestrin_core_fn_func_mic_level_smooth(0.0f, 1.0f, &st) == 0.4f && st.code == 0);
  CHECK(p_kestrin_ffi_kestrin_core_fn_func_mic_level_smooth(1.0f, 0.0f, &st) == 0.6f && st.code == 0);

  LOAD(kestrin_ffi_kestrin_core_fn_constructor_principalvoiceoutbox_fixture);
  LOAD(kestrin_ffi_kestrin_core_fn_clone_principalvoiceoutbox);
  LOAD(kestrin_ffi_kestrin_core_fn_free_principalvoiceoutbox);
  LOAD(kestrin_ffi_kestrin_core_fn_method_principalvoiceoutbox_queue);
  LOAD(kestrin_ffi_kestrin_core_fn_method_principalvoiceoutbox_flush);
  LOAD(kestrin_ffi_kestrin_core_fn_method_principalvoiceoutbox_pending);
  LOAD(kestrin_ffi_kestrin_core_fn_method_principalvoiceoutbox_discard);
  LOAD(kestrin_ffi_kestrin_core_fn_method_principalvoiceoutbox_payload_path);
  char folder[] = "/tmp/kestrin-voice-shell-XXXXXX";
  /* mkdtemp writes the chosen name over the X's, so folder must be a writable array and not a
     string literal. Nothing below can run without the folder, hence the exit instead of a counted
     failure. */
  if (!mkdtemp(folder)) {
    fprintf(stderr, "mkdtemp failed\n");
    exit(1);
  }
  void* box = p_kestrin_ffi_kestrin_core_fn_constructor_principalvoiceoutbox_fixture(
      bytes_buffer(folder, strlen(folder)), &st);
  CHECK(st.code == 0 && box != NULL);
/* A method call consumes the receiver it is given, so each call gets a fresh clone and box itself
   stays valid until it is freed below. The macro relies on the local names box and st. */
#define BOX p_kestrin_ffi_kestrin_core_fn_clone_principalvoiceoutbox(box, &st)
  Bytes chat = {{0}, 0}, audio = {{0}, 0};
  /* An optional string nested in a buffer is a tag byte 1, a 4-byte length and the text. The audio
     is a 4-byte length of 3 and the bytes 1, 2, 3. */
  put_be(&chat, 1, 1);
  put_str(&chat, "c1");
  put_be(&audio, 3, 4);
  put_be(&audio, 0x010203, 3);
  /* The outbox is handed its time on each queue and flush, so a fixed start lets the test move the
     clock forward without waiting. */
  const int64_t t0 = 1700000000000LL;
  KestrinBuffer record = p_kestrin_ffi_kestrin_core_fn_method_principalvoiceoutbox_queue(BOX, MAKE(chat), MAKE(audio),
                                                                                        900, t0, &st);
  /* rid (a 4-byte length, 32 hex digits), then session: some("c1") */
  CHECK(st.code == 0 && record.length > 36 && record.data[3] == 32 && record.data[36] == 1);
  /* The 33rd byte stays zero and ends the string for the %s below. If the record was too short,
     rid stays empty and the test goes on with the failure already counted. */
  char rid[33] = {0};
  if (record.length > 36) memcpy(rid, record.data + 4, 32);
  drop(record);

  /* A pass at the queueing time cannot deliver the record, yet it reports no outcome for it: the
     record simply stays and is counted as remaining. */
  KestrinBuffer pass = p_kestrin_ffi_kestrin_core_fn_method_principalvoiceoutbox_flush(BOX, t0, &st);
  static const uint8_t waiting[] = {0, 0, 0, 0, 0, 0, 0, 1}; /* no outcomes, remaining 1 */
  CHECK(st.code == 0 && buffer_is(pass, waiting, sizeof waiting));
  drop(pass);
  /* Read after the failed pass, the record that is still pending carries the words to show for a
     lost connection. */
  KestrinBuffer kept = p_kestrin_ffi_kestrin_core_fn_method_principalvoiceoutbox_pending(BOX, &st);
  CHECK(st.code == 0 && buffer_holds(kept, "No connection. Check your internet and try again."));
  drop(kept);
  /* 1800001 ms is 30 minutes and 1 ms after queueing. The same record that was kept at t0 is now
     given up, so this pass reports an outcome where the first one had none. */
  KestrinBuffer late = p_kestrin_ffi_kestrin_core_fn_method_principalvoiceoutbox_flush(BOX, t0 + 1800001, &st);
  /* one outcome, Failed (3), then the rid; it ends with the words and remaining 0 */
  static const uint8_t failed_head[] = {0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 32};
  /* The 12 bytes are three 4-byte numbers: one outcome, variant 3, and a rid length of 32. The
     length check comes first so that memcmp does not read past a short buffer. */
  CHECK(st.code == 0 && late.length > sizeof failed_head && memcmp(late.data, failed_head, sizeof failed_head) == 0);
  CHECK(buffer_holds(late, "Not sent: it waited too long. Say it again."));
  drop(late);

  /* The path is still answered after the record has failed. A string passed as a whole argument
     crosses as bare bytes, so the rid goes in without the length prefix it had inside the record. */
  KestrinBuffer path_of = p_kestrin_ffi_kestrin_core_fn_method_principalvoiceoutbox_payload_path(
      BOX, bytes_buffer(rid, 32), &st);
  char expected_path[256];
  snprintf(expected_path, sizeof expected_path, "%s/voice-outbox/%s.bin", folder, rid);
  CHECK(st.code == 0 && buffer_is(path_of, expected_path, strlen(expected_path)));
  drop(path_of);
  /* An id that would climb out of the folder gets an empty path and a status of 0, so a shell must
     test the length of the result, not only the code. */
  KestrinBuffer refused = p_kestrin_ffi_kestrin_core_fn_method_principalvoiceoutbox_payload_path(
      BOX, bytes_buffer("../x", 4), &st);
  CHECK(st.code == 0 && refused.length == 0);
  drop(refused);
  /* The rid read from the queued record is used one last time here. After the discard, pending is
     just the 4-byte count 0. */
  p_kestrin_ffi_kestrin_core_fn_method_principalvoiceoutbox_discard(BOX, bytes_buffer(rid, 32), &st);
  KestrinBuffer empty = p_kestrin_ffi_kestrin_core_fn_method_principalvoiceoutbox_pending(BOX, &st);
  static const uint8_t no_records[] = {0, 0, 0, 0};
  CHECK(st.code == 0 && buffer_is(empty, no_records, sizeof no_records));
  drop(empty);
  /* This releases the handle the constructor returned; the clones made by BOX went with their
     calls. */
  p_kestrin_ffi_kestrin_core_fn_free_principalvoiceoutbox(box, &st);
  CHECK(st.code == 0);
#undef BOX
  char voice_folder[300];
  /* rmdir removes only empty folders, so the inner one has to go first. The results are ignored: a
     file left behind would keep the folders in place without failing the test. */
  snprintf(voice_folder, sizeof voice_folder, "%s/voice-outbox", folder);
  rmdir(voice_folder);
  rmdir(folder);
  dlclose(lib);
}

/* ---- the test copy: the shell's voice tables, reached through the call-through exports */

static int frees[16];
/* The handle indexes the array directly, so every handle given to a probe below must be under 16.
   All four tables share this entry, and the separate handle numbers keep their counts apart. */
static void free_handle(uint64_t handle) { ++frees[handle]; }

/* Leaving status untouched reports success. The callback only adds its argument to the log that is
   compared at the end. */
static void on_state(uint64_t handle, KestrinBuffer state, void* result, KestrinCallStatus* status) {
  (void)handle, (void)result, (void)status;
  note_arg("on_state", state);
}
/* Two arguments make two log entries under the same name, session first; the expected log must
   list them in that order. */
static void on_draft(uint64_t handle, KestrinBuffer session, KestrinBuffer text, void* result,
                     KestrinCallStatus* status) {
  (void)handle, (void)result, (void)status;
  note_arg("on_draft", session);
  note_arg("on_draft", text);
}
static void on_launched(uint64_t handle, KestrinBuffer session, void* result, KestrinCallStatus* status) {
  (void)handle, (void)result, (void)status;
  note_arg("on_launched", session);
}

/* Handle 2 answers the chat; handle 3 fails with KestrinError::Api 401 "no"; handle 4 fails outside it. */
static const uint8_t kRefusal[] = {0, 0, 0, 6, 0x01, 0x91, 0, 0, 0, 2, 'n', 'o'};
static void dictate(uint64_t handle, KestrinBuffer session, KestrinBuffer audio, KestrinBuffer* result,
                    KestrinCallStatus* status) {
  note_arg("dictate", session);
  note_arg("dictate", audio);
  if (handle == 3) {
    /* Code 1 marks a declared error, whose buffer holds the encoded value: variant 6, the status
       0x0191 = 401, then the length 2 and "no". The result is left unwritten on both failure
       paths. */
    status->code = 1;
    status->error_buffer = bytes_buffer(kRefusal, sizeof kRefusal);
  } else if (handle == 4) {
    /* Code 2 marks a failure outside the declared errors, and its buffer is plain text without a
       length prefix. */
    status->code = 2;
    status->error_buffer = bytes_buffer("boom", 4);
  } else {
    /* This is some("c9"): the tag 1, the length 2 and the two letters. */
    static const uint8_t landed[] = {1, 0, 0, 0, 2, 'c', '9'};
    *result = bytes_buffer(landed, sizeof landed);
  }
}

static void on_phases(uint64_t handle, KestrinBuffer phases, void* result, KestrinCallStatus* status) {
  (void)handle, (void)result, (void)status;
  note_arg("on_phases", phases);
}
/* This must run only for an outcome that decodes. The call with variant 5 below has no expected
   entry, so a call that reached this function would show up as a difference in the log. */
static void on_outcome(uint64_t handle, KestrinBuffer outcome, void* result, KestrinCallStatus* status) {
  (void)handle, (void)result, (void)status;
  note_arg("on_outcome", outcome);
}

static void sample_rate(uint64_t handle, uint32_t* result, KestrinCallStatus* status) {
  (void)handle, (void)status;
  /* A call without arguments is still logged, with an empty entry, so that its place in the order
     is checked too. */
  note("sample_rate", NULL, 0);
  *result = 48000;
}
static void write_block(uint64_t handle, KestrinBuffer block, uint32_t n, void* result, KestrinCallStatus* status) {
  (void)handle, (void)result, (void)status;
  /* The count is written out big-endian, as put_be does, so the log entry can be compared with an
     expected buffer: n = 2 becomes 0, 0, 0, 2. */
  uint8_t count[4] = {(uint8_t)(n >> 24), (uint8_t)(n >> 16), (uint8_t)(n >> 8), (uint8_t)n};
  note_arg("write", block);
  note("write_n", count, 4);
}
static void stop_line(uint64_t handle, void* result, KestrinCallStatus* status) {
  (void)handle, (void)result, (void)status;
  note("stop", NULL, 0);
}

/* Each block below sends arguments into an exported method on an object made from a shell handle.
   The library passes them to the registered table, whose functions log what arrived. The expected
   log is built alongside in the same order and compared once at the end, so a new call needs its
   expect_call at the matching place. */
static void check_call_throughs(const char* path) {
  open_library(path);
  KestrinCallStatus st = fresh();
  char expected[sizeof calls] = {0};

  LOAD(kestrin_ffi_kestrin_core_fn_init_callback_voicelistener);
  LOAD(kestrin_ffi_kestrin_core_fn_init_callback_principaldictate);
  LOAD(kestrin_ffi_kestrin_core_fn_init_callback_principalvoicelistener);
  LOAD(kestrin_ffi_kestrin_core_fn_init_callback_pcmline);
  LOAD(kestrin_ffi_kestrin_core_fn_func_probe_handle_voice_listener);
  LOAD(kestrin_ffi_kestrin_core_fn_func_probe_handle_principal_dictate);
  LOAD(kestrin_ffi_kestrin_core_fn_func_probe_handle_principal_voice_listener);
  LOAD(kestrin_ffi_kestrin_core_fn_func_probe_handle_pcm_line);
  LOAD(kestrin_ffi_kestrin_core_fn_clone_voicelistener);
  LOAD(kestrin_ffi_kestrin_core_fn_free_voicelistener);
  LOAD(kestrin_ffi_kestrin_core_fn_clone_pcmline);
  LOAD(kestrin_ffi_kestrin_core_fn_free_pcmline);
  LOAD(kestrin_ffi_kestrin_core_fn_method_voicelistener_on_state);
  LOAD(kestrin_ffi_kestrin_core_fn_method_voicelistener_on_draft);
  LOAD(kestrin_ffi_kestrin_core_fn_method_voicelistener_on_launched);
  LOAD(kestrin_ffi_kestrin_core_fn_method_principaldictate_dictate);
  LOAD(kestrin_ffi_kestrin_core_fn_method_principalvoicelistener_on_phases);
  LOAD(kestrin_ffi_kestrin_core_fn_method_principalvoicelistener_on_outcome);
  LOAD(kestrin_ffi_kestrin_core_fn_method_pcmline_sample_rate);
  LOAD(kestrin_ffi_kestrin_core_fn_method_pcmline_write);
  LOAD(kestrin_ffi_kestrin_core_fn_method_pcmline_stop);
  /* The tables are static so that the pointers given to the library stay valid after this function
     returns. The entries follow the order of the interface's methods, with the free entry last. */
  static const KestrinCallbackTable_kestrin_core_VoiceListener voice_table = {on_state, on_draft, on_launched,
                                                                              free_handle};
  static const KestrinCallbackTable_kestrin_core_PrincipalDictate dictate_table = {dictate, free_handle};
  static const KestrinCallbackTable_kestrin_core_PrincipalVoiceListener principal_table = {on_phases, on_outcome,
                                                                                           free_handle};
  static const KestrinCallbackTable_kestrin_core_PcmLine line_table = {sample_rate, write_block, stop_line,
                                                                       free_handle};
  /* The tables have to be registered before the first call through a probe object, since the
     library reaches the shell's functions by them. */
  p_kestrin_ffi_kestrin_core_fn_init_callback_voicelistener(&voice_table);
  p_kestrin_ffi_kestrin_core_fn_init_callback_principaldictate(&dictate_table);
  p_kestrin_ffi_kestrin_core_fn_init_callback_principalvoicelistener(&principal_table);
  p_kestrin_ffi_kestrin_core_fn_init_callback_pcmline(&line_table);

  /* VoiceListener: a whole VoiceState, a draft and a launch. */
  Bytes state = {{0}, 0}, session = {{0}, 0}, text = {{0}, 0};
  put_be(&state, 3, 4);    /* fab_phase Recording */
  put_be(&state, 1, 1);    /* dictation: some */
  put_str(&state, "s1");   /*   session */
  put_be(&state, 2, 4);    /*   phase Busy */
  put_be(&state, 1, 4);    /* transcribing: one */
  put_str(&state, "s2");
  put_be(&state, 1, 1);    /* active: some */
  put_be(&state, 3, 4);    /*   purpose Launch */
  put_be(&state, 0, 1);    /*   target: none */
  put_be(&state, 1700000000000ULL, 8);
  put_f32(&state, 0.75f);  /* level */
  put_be(&state, 0, 1);    /* last_error: none */
  /* Strings that are whole arguments have no length prefix, unlike those nested in the state, so
     they are copied in raw and the size is set by hand. */
  memcpy(session.bytes, "s1", 2);
  session.n = 2;
  memcpy(text.bytes, "hello", 5);
  text.n = 5;
  /* The object stands for handle 1 in the shell's table. VOICE clones it for each call, so it
     outlives all three. */
  void* voice = p_kestrin_ffi_kestrin_core_fn_func_probe_handle_voice_listener(1, &st);
#define VOICE p_kestrin_ffi_kestrin_core_fn_clone_voicelistener(voice, &st)
  p_kestrin_ffi_kestrin_core_fn_method_voicelistener_on_state(VOICE, MAKE(state), &st);
  CHECK(st.code == 0);
  expect_call(expected, "on_state", &state);
  p_kestrin_ffi_kestrin_core_fn_method_voicelistener_on_draft(VOICE, MAKE(session), MAKE(text), &st);
  expect_call(expected, "on_draft", &session);
  expect_call(expected, "on_draft", &text);
  p_kestrin_ffi_kestrin_core_fn_method_voicelistener_on_launched(VOICE, MAKE(session), &st);
  expect_call(expected, "on_launched", &session);
  /* Three clones have been consumed by now, and the shell's free entry must not have run for them.
     It runs once, when the last reference is released just below. */
  CHECK(st.code == 0 && frees[1] == 0);
  p_kestrin_ffi_kestrin_core_fn_free_voicelistener(voice, &st);
  CHECK(frees[1] == 1);
#undef VOICE

  /* PrincipalDictate: the chat it answers, a declared failure kept as it is, any other failure as Network. */
  Bytes chat = {{0}, 0}, audio = {{0}, 0}, no_chat = {{0}, 0};
  put_be(&chat, 1, 1);
  put_str(&chat, "c1");
  put_be(&audio, 2, 4);
  put_be(&audio, 0xfffe, 2);
  put_be(&no_chat, 0, 1);
  /* No clone here: the call consumes the only reference to the object, so the shell's handle is
     released by the call itself. The check of frees[2], frees[3] and frees[4] below depends on
     that. */
  KestrinBuffer landed = p_kestrin_ffi_kestrin_core_fn_method_principaldictate_dictate(
      p_kestrin_ffi_kestrin_core_fn_func_probe_handle_principal_dictate(2, &st), MAKE(chat), MAKE(audio), &st);
  static const uint8_t c9[] = {1, 0, 0, 0, 2, 'c', '9'};
  CHECK(st.code == 0 && buffer_is(landed, c9, sizeof c9));
  drop(landed);
  expect_call(expected, "dictate", &chat);
  expect_call(expected, "dictate", &audio);
  st = fresh();
  KestrinBuffer refusal = p_kestrin_ffi_kestrin_core_fn_method_principaldictate_dictate(
      p_kestrin_ffi_kestrin_core_fn_func_probe_handle_principal_dictate(3, &st), MAKE(no_chat), MAKE(audio), &st);
  /* The error makes the trip from the shell's table into the library and back out with the same
     code and the same bytes. */
  CHECK(st.code == 1 && buffer_is(st.error_buffer, kRefusal, sizeof kRefusal));
  drop(st.error_buffer);
  drop(refusal);
  expect_call(expected, "dictate", &no_chat);
  expect_call(expected, "dictate", &audio);
  /* The failed call left its code in st, and its error buffer has been dropped, so the next call
     starts with a fresh status. */
  st = fresh();
  KestrinBuffer fault = p_kestrin_ffi_kestrin_core_fn_method_principaldictate_dictate(
      p_kestrin_ffi_kestrin_core_fn_func_probe_handle_principal_dictate(4, &st), MAKE(no_chat), MAKE(audio), &st);
  static const uint8_t as_network[] = {0, 0, 0, 5, 0, 0, 0, 21, 'c', 'a', 'l', 'l', 'b', 'a', 'c', 'k', ' ', 'f',
                                       'a', 'i', 'l', 'e', 'd', ':', ' ', 'b', 'o', 'o', 'm'};
  /* The shell's code 2 comes out as the declared code 1: variant 5 with a text of 21 bytes,
     "callback failed: " (17) followed by the shell's own "boom" (4). */
  CHECK(st.code == 1 && buffer_is(st.error_buffer, as_network, sizeof as_network));
  drop(st.error_buffer);
  drop(fault);
  expect_call(expected, "dictate", &no_chat);
  expect_call(expected, "dictate", &audio);
  st = fresh();
  /* The handle is released exactly once whether the callback answered, refused or failed. */
  CHECK(frees[2] == 1 && frees[3] == 1 && frees[4] == 1);

  /* PrincipalVoiceListener: a map of phases, an outcome with data, and an outcome that does not decode. */
  Bytes phases = {{0}, 0}, outcome = {{0}, 0}, five = {{0}, 0};
  /* A map is a 4-byte count and then each key followed by its value. The log holds the encoded
     bytes, so the entries are expected back in the order c1, c2. */
  put_be(&phases, 2, 4);
  put_str(&phases, "c1");
  put_be(&phases, 1, 4); /* Recording */
  put_str(&phases, "c2");
  put_be(&phases, 2, 4); /* Sending */
  put_be(&outcome, 4, 4); /* Failed */
  put_be(&outcome, 0, 1); /*   target: none */
  put_str(&outcome, "Not sent");
  put_be(&outcome, 1, 1); /*   saved */
  put_be(&five, 5, 4);
  p_kestrin_ffi_kestrin_core_fn_method_principalvoicelistener_on_phases(
      p_kestrin_ffi_kestrin_core_fn_func_probe_handle_principal_voice_listener(5, &st), MAKE(phases), &st);
  CHECK(st.code == 0);
  expect_call(expected, "on_phases", &phases);
  p_kestrin_ffi_kestrin_core_fn_method_principalvoicelistener_on_outcome(
      p_kestrin_ffi_kestrin_core_fn_func_probe_handle_principal_voice_listener(5, &st), MAKE(outcome), &st);
  CHECK(st.code == 0);
  expect_call(expected, "on_outcome", &outcome);
  /* The argument is rejected while it is being decoded, before the shell is called. That is
     reported as code 2 with bare text, not as a declared error, and no expect_call follows. */
  p_kestrin_ffi_kestrin_core_fn_method_principalvoicelistener_on_outcome(
      p_kestrin_ffi_kestrin_core_fn_func_probe_handle_principal_voice_listener(5, &st), MAKE(five), &st);
  const char* refusal_text = "Failed to convert arg 'outcome': Invalid PrincipalOutcome enum value: 5";
  CHECK(st.code == 2 && buffer_is(st.error_buffer, refusal_text, strlen(refusal_text)));
  drop(st.error_buffer);
  st = fresh();

  /* PcmLine: its rate, a block of samples with its count, and stop. */
  Bytes block = {{0}, 0};
  put_be(&block, 2, 4);
  put_f32(&block, 0.5f);
  put_f32(&block, -0.5f);
  void* line = p_kestrin_ffi_kestrin_core_fn_func_probe_handle_pcm_line(6, &st);
  /* The rate is returned as a plain number, not in a buffer. The && makes sure the status is read
     only after the call has finished. */
  CHECK(p_kestrin_ffi_kestrin_core_fn_method_pcmline_sample_rate(p_kestrin_ffi_kestrin_core_fn_clone_pcmline(line, &st),
                                                                  &st) == 48000 &&
        st.code == 0);
  expect_call(expected, "sample_rate", NULL);
  p_kestrin_ffi_kestrin_core_fn_method_pcmline_write(p_kestrin_ffi_kestrin_core_fn_clone_pcmline(line, &st),
                                                     MAKE(block), 2, &st);
  /* This mirrors the 4 bytes write_block logs for the count, which crosses as a separate number
     beside the length already inside the block. */
  Bytes two = {{0}, 0};
  put_be(&two, 2, 4);
  expect_call(expected, "write", &block);
  expect_call(expected, "write_n", &two);
  p_kestrin_ffi_kestrin_core_fn_method_pcmline_stop(p_kestrin_ffi_kestrin_core_fn_clone_pcmline(line, &st), &st);
  expect_call(expected, "stop", NULL);
  /* As with the voice listener, the three calls used up clones only, so the handle is released by
     the explicit free and not before. */
  CHECK(st.code == 0 && frees[6] == 0);
  p_kestrin_ffi_kestrin_core_fn_free_pcmline(line, &st);
  CHECK(frees[6] == 1);

  /* Differences in names, arguments or order from any of the blocks above show up here, not at the
     call that caused them. */
  check_calls(expected);
  dlclose(lib);
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s <libkestrin_core.so> <libkestrin_core_testing.so>\n", argv[0]);
    return 2;
  }
  /* The order of the arguments matters: the probe exports used by the second check exist only in
     the test copy. Failures from both checks add up in one counter, which decides the exit code; 2
     is kept for wrong usage. */
  check_shipped(argv[1]);
  check_call_throughs(argv[2]);
  if (failures == 0) printf("voice shell checks passed\n");
  return failures == 0 ? 0 : 1;
}
