/* Acts as an app shell for the owner screens' rules: dlopen and the generated header only. */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kestrin_core.h"
#include "shell_buffers.h"

/* An OfficeAsk in interface order: no owning task, one step, no optional texts. */
static void put_ask(Bytes* b, const char* id) {
  /* The encoding carries no field names, only values one after another, so these writes must keep
     exactly this order. */
  put_str(b, id);        /* id */
  put_str(b, "task");    /* source_kind */
  /* An absent optional is a single zero byte, with no value after it. */
  put_be(b, 0, 1);       /* owning_task_id: none */
  put_str(b, "vesk");    /* system */
  put_str(b, "Sign");    /* title */
  /* An empty text is still written, as a length of zero; leaving it out would shift each later
     field. */
  put_str(b, "");        /* detail */
  put_str(b, "mac");     /* location */
  /* The list's count takes four bytes, and exactly that many texts must follow; a second step
     needs a 2 here. */
  put_be(b, 1, 4);       /* steps */
  put_str(b, "Open the portal");
  put_str(b, "done 01234567"); /* report_back */
  put_be(b, 0, 1);       /* recommended */
  put_be(b, 0, 1);       /* due_at */
  put_be(b, 0, 1);       /* expires_at */
  put_str(b, "open");    /* status */
  /* This byte ends the record, which the shortened copy in main relies on. */
  put_be(b, 0, 1);       /* status_reason */
}

int main(int argc, char** argv) {
  /* Wrong usage exits with 2, which keeps it apart from 1, the exit code for failed checks. */
  if (argc != 2) {
    fprintf(stderr, "usage: %s <libkestrin_core.so>\n", argv[0]);
    return 2;
  }
  open_library(argv[1]);
  /* One status serves all the calls below, so each check reads st.code before the next call is
     made. */
  KestrinCallStatus st = fresh();

  /* The checksums of the gate, queue, office and people exports, as the shells were built against them. */
  static const Checksum sums[] = {
      {"kestrin_ffi_kestrin_core_checksum_func_gates_grouped", 0x75f4},
      {"kestrin_ffi_kestrin_core_checksum_func_gate_badge", 0xa42e},
      {"kestrin_ffi_kestrin_core_checksum_func_gate_label", 0x4e45},
      {"kestrin_ffi_kestrin_core_checksum_func_gate_question", 0x2e00},
      {"kestrin_ffi_kestrin_core_checksum_func_gate_waited", 0x67b4},
      {"kestrin_ffi_kestrin_core_checksum_func_gate_due", 0xab19},
      {"kestrin_ffi_kestrin_core_checksum_func_gate_due_soon", 0x1795},
      {"kestrin_ffi_kestrin_core_checksum_func_gate_talk_label", 0x3322},
      {"kestrin_ffi_kestrin_core_checksum_func_gate_is_action", 0x087f},
      {"kestrin_ffi_kestrin_core_checksum_func_gate_is_relaying", 0x8a44},
      {"kestrin_ffi_kestrin_core_checksum_func_gate_is_photo_review", 0xc7bd},
      {"kestrin_ffi_kestrin_core_checksum_func_gate_option_id", 0x03ae},
      {"kestrin_ffi_kestrin_core_checksum_func_gate_recommended", 0xda76},
      {"kestrin_ffi_kestrin_core_checksum_func_photo_review_decisions", 0x02d7},
      {"kestrin_ffi_kestrin_core_checksum_func_photo_review_summary", 0x5301},
      {"kestrin_ffi_kestrin_core_checksum_func_gate_answer_failed", 0x1190},
      {"kestrin_ffi_kestrin_core_checksum_func_gate_answered_toast", 0x53c2},
      {"kestrin_ffi_kestrin_core_checksum_func_instant_ms", 0x4608},
      {"kestrin_ffi_kestrin_core_checksum_func_queue_sorted", 0xad73},
      {"kestrin_ffi_kestrin_core_checksum_func_queue_pool_tasks", 0x06eb},
      {"kestrin_ffi_kestrin_core_checksum_func_queue_is_deferred", 0x67ca},
      {"kestrin_ffi_kestrin_core_checksum_func_queue_park_reason", 0xe891},
      {"kestrin_ffi_kestrin_core_checksum_func_queue_stall_reason", 0xf963},
      {"kestrin_ffi_kestrin_core_checksum_func_queue_ago", 0x600c},
      {"kestrin_ffi_kestrin_core_checksum_func_queue_in_for", 0xbaf4},
      {"kestrin_ffi_kestrin_core_checksum_func_queue_pending_summary", 0xc1cc},
      {"kestrin_ffi_kestrin_core_checksum_func_queue_round_presets", 0x485c},
      {"kestrin_ffi_kestrin_core_checksum_func_office_view_summary", 0x25bf},
      {"kestrin_ffi_kestrin_core_checksum_func_office_ask_code", 0xea53},
      {"kestrin_ffi_kestrin_core_checksum_func_office_ask_needs_done", 0x88a7},
      {"kestrin_ffi_kestrin_core_checksum_func_people_parse", 0xe5ee},
      {"kestrin_ffi_kestrin_core_checksum_func_people_status_word", 0xd933},
      {"kestrin_ffi_kestrin_core_checksum_func_people_is_suspended", 0xaccb},
      {"kestrin_ffi_kestrin_core_checksum_func_people_can_suspend", 0x46b2},
      {"kestrin_ffi_kestrin_core_checksum_func_people_can_resume", 0x82f0},
      {"kestrin_ffi_kestrin_core_checksum_func_people_summary", 0x86a6},
      {"kestrin_ffi_kestrin_core_checksum_func_people_area_label", 0x6db5},
      {"kestrin_ffi_kestrin_core_checksum_func_people_audit_words", 0x6082},
      {"kestrin_ffi_kestrin_core_checksum_func_people_remove_draft", 0x5195},
      {"kestrin_ffi_kestrin_core_checksum_func_people_suspend_drafts", 0xb4b2},
      {"kestrin_ffi_kestrin_core_checksum_func_people_resume_drafts", 0xba3a},
  };
  /* Pins the table's length, so a row dropped or added by accident is noticed. */
  CHECK(sizeof sums / sizeof sums[0] == 41);
  /* The checksums are compared before the calls below, which depend on the same interface. */
  CHECK_CHECKSUMS(sums);

  /* instant_ms: some(1772362800000) for an instant with a zone; none for a blank in place of the T. */
  LOAD(kestrin_ffi_kestrin_core_fn_func_instant_ms);
  /* Noon at +01:00 is 11:00 UTC, which is 1772362800 seconds after the epoch, or 1772362800000 ms. */
  KestrinBuffer got = p_kestrin_ffi_kestrin_core_fn_func_instant_ms(text_buffer("2026-03-01T12:00:00+01:00"), &st);
  Bytes want = {{0}, 0};
  /* A present optional is a one byte followed by its value, here eight bytes, so nine bytes are
     expected in all. */
  put_be(&want, 1, 1);
  put_be(&want, 1772362800000ull, 8);
  CHECK(st.code == 0 && buffer_is(got, want.bytes, want.n));
  drop(got);
  got = p_kestrin_ffi_kestrin_core_fn_func_instant_ms(text_buffer("2026-03-01 12:00:00Z"), &st);
  /* The absent result must be exactly one zero byte; a longer buffer fails too. */
  const uint8_t none = 0;
  CHECK(st.code == 0 && buffer_is(got, &none, 1));
  drop(got);

  /* queue_round_presets: seven signed 32-bit minutes. */
  LOAD(kestrin_ffi_kestrin_core_fn_func_queue_round_presets);
  got = p_kestrin_ffi_kestrin_core_fn_func_queue_round_presets(&st);
  /* Setting the length to zero starts the expected bytes afresh in the same storage. */
  want.n = 0;
  put_be(&want, 7, 4);
  const uint32_t presets[] = {10, 15, 20, 30, 45, 60, 90};
  /* The count and seven values make 4 + 7 * 4 = 32 bytes; the comparison is bytewise, so the order
     of the presets counts as well. */
  for (size_t i = 0; i < 7; ++i) put_be(&want, presets[i], 4);
  CHECK(st.code == 0 && buffer_is(got, want.bytes, want.n));
  drop(got);

  /* gate_badge: the system table's row. */
  LOAD(kestrin_ffi_kestrin_core_fn_func_gate_badge);
  got = p_kestrin_ffi_kestrin_core_fn_func_gate_badge(text_buffer("Ketterby"), &st);
  want.n = 0;
  /* The record is its two texts back to back, with no count or tag: 4 + 2 bytes for "Ke", then 4 +
     6 for "red400". */
  put_str(&want, "Ke");
  put_str(&want, "red400");
  CHECK(st.code == 0 && buffer_is(got, want.bytes, want.n));
  drop(got);

  /* office_ask_code of an encoded ask, then the same ask cut short. */
  LOAD(kestrin_ffi_kestrin_core_fn_func_office_ask_code);
  Bytes ask = {{0}, 0};
  put_ask(&ask, "0123456789");
  got = p_kestrin_ffi_kestrin_core_fn_func_office_ask_code(MAKE(ask), &st);
  /* The code equals the first eight of the id's ten characters. A text returned by itself has no
     length prefix, so the buffer is exactly those eight bytes. */
  CHECK(st.code == 0 && buffer_is(got, "01234567", 8));
  drop(got);
  /* The struct holds its bytes in an array, so this assignment copies them and shortening the copy
     leaves ask as it was. */
  Bytes cut = ask;
  /* Three bytes less removes the status_reason byte and the last two letters of "open". The status
     still announces four bytes but only "op" is left, so decoding has to fail. */
  cut.n -= 3;
  got = p_kestrin_ffi_kestrin_core_fn_func_office_ask_code(MAKE(cut), &st);
  static const char prefix[] = "Failed to convert arg 'ask': ";
  /* The failure is told as status 2 with a plain message. The sizeof counts the closing zero,
     hence the - 1; the length is tested first so memcmp stays inside the buffer, and > demands
     some reason after the prefix. */
  CHECK(st.code == 2 && st.error_buffer.length > sizeof prefix - 1 &&
        memcmp(st.error_buffer.data, prefix, sizeof prefix - 1) == 0);
  /* A failed call hands back an empty buffer, so the message is what remains to be released. */
  CHECK(got.length == 0);
  drop(st.error_buffer);

  /* Unloading comes last, since the loaded function pointers and drop may need the library until
     here. */
  dlclose(lib);
  if (failures) fprintf(stderr, "%d failed\n", failures);
  return failures ? 1 : 0;
}
