/* Acts as an app shell for the notes screen's and the agenda's words: dlopen and the generated header only. */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kestrin_core.h"
#include "shell_buffers.h"

/* A Note in interface order: no link, session, task or calendar card. */
static void put_note(Bytes* b, const char* id, int64_t at_ms) {
  put_str(b, id);
  put_str(b, "backup");        /* source */
  put_str(b, "Backup done");   /* title */
  put_str(b, "");              /* body */
  put_str(b, "success");       /* level */
  put_be(b, 0, 1);             /* link */
  put_be(b, 0, 1);             /* session */
  put_be(b, 0, 1);             /* task */
  put_be(b, (uint64_t)at_ms, 8);
  put_be(b, 0, 8);             /* created_ms */
  put_be(b, 0, 1);             /* read */
  put_be(b, 0, 1);             /* calendar */
}

/* An AgendaItem in interface order, not moved, not repeating. */
static void put_item(Bytes* b) {
  put_str(b, "i1");
  put_str(b, "2026-10-20T09:00:00Z");
  put_str(b, "reminder");
  put_str(b, "Call");
  put_str(b, "");
  put_be(b, 1, 1);             /* location: some */
  put_str(b, " The Office ");
  put_str(b, "2026-10-20T09:00:00Z");
  put_be(b, 0, 1);             /* ends_at */
  put_be(b, 1760950800000ull, 8);
  put_be(b, 0, 1);             /* ends_ms */
  put_str(b, "Tue 09:00");     /* starts_local */
  put_str(b, "2026-10-20");    /* day */
  put_str(b, "09:00");         /* time_label */
  put_be(b, 0, 1);             /* all_day */
  put_be(b, 0, 1);             /* recurring */
  put_be(b, 0, 1);             /* moved */
  put_be(b, 0, 1);             /* past */
  put_str(b, "in 2h 5m");      /* relative */
  put_str(b, "");              /* status */
  put_be(b, 0, 1);             /* has_session_launch */
}

/* An AgendaRange with a label and a date. */
static void put_range(Bytes* b, const char* view, const char* label) {
  put_str(b, view);
  put_str(b, label);
  put_str(b, "Europe/London");
  put_str(b, "");
  put_str(b, "");
  put_be(b, 0, 8);
  put_be(b, 0, 8);
  put_str(b, "2026-10-19");
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <libkestrin_core.so>\n", argv[0]);
    return 2;
  }
  open_library(argv[1]);
  KestrinCallStatus st = fresh();

  /* The checksums of the notes screen's and the agenda's exports, as the shells were built against them. */
  static const Checksum sums[] = {
      {"kestrin_ffi_kestrin_core_checksum_func_note_level", 0x0b2e},
      {"kestrin_ffi_kestrin_core_checksum_func_note_source_label", 0xe789},
      {"kestrin_ffi_kestrin_core_checksum_func_note_time", 0xfd2f},
      {"kestrin_ffi_kestrin_core_checksum_func_notes_by_day", 0x890f},
      {"kestrin_ffi_kestrin_core_checksum_func_note_preview", 0xc394},
      {"kestrin_ffi_kestrin_core_checksum_func_note_target", 0x7c25},
      {"kestrin_ffi_kestrin_core_checksum_func_note_reminder", 0x5ee7},
      {"kestrin_ffi_kestrin_core_checksum_func_reminder_when_line", 0x6891},
      {"kestrin_ffi_kestrin_core_checksum_func_reminder_session_label", 0x2f31},
      {"kestrin_ffi_kestrin_core_checksum_func_reminder_presets", 0x37b5},
      {"kestrin_ffi_kestrin_core_checksum_func_reminder_preview_line", 0x1531},
      {"kestrin_ffi_kestrin_core_checksum_func_reminder_moved_toast", 0x6364},
      {"kestrin_ffi_kestrin_core_checksum_func_agenda_links", 0x8d74},
      {"kestrin_ffi_kestrin_core_checksum_func_agenda_item_meta", 0x9a78},
      {"kestrin_ffi_kestrin_core_checksum_func_agenda_view_label", 0x97e8},
      {"kestrin_ffi_kestrin_core_checksum_func_agenda_header_line", 0x2dda},
      {"kestrin_ffi_kestrin_core_checksum_func_agenda_switch_date", 0xe7cc},
      {"kestrin_ffi_kestrin_core_checksum_func_agenda_switch_views", 0xae2b},
      {"kestrin_ffi_kestrin_core_checksum_func_agenda_session_label", 0xdde8},
      {"kestrin_ffi_kestrin_core_checksum_func_agenda_reschedule_label", 0x4b73},
      {"kestrin_ffi_kestrin_core_checksum_func_occurrence_preview_line", 0x0f6c},
      {"kestrin_ffi_kestrin_core_checksum_func_occurrence_moved_toast", 0xf737},
  };
  CHECK(sizeof sums / sizeof sums[0] == 22);
  CHECK_CHECKSUMS(sums);

  /* note_time: the local clock time, exact at the ends of the range. */
  LOAD(kestrin_ffi_kestrin_core_fn_func_note_time);
  KestrinBuffer got = p_kestrin_ffi_kestrin_core_fn_func_note_time(INT64_MAX, 840, &st);
  CHECK(st.code == 0 && buffer_is(got, "21:12", 5));
  drop(got);
  got = p_kestrin_ffi_kestrin_core_fn_func_note_time(0, 330, &st);
  CHECK(st.code == 0 && buffer_is(got, "05:30", 5));
  drop(got);

  /* notes_by_day over two notes a day apart: TODAY, then YESTERDAY. */
  LOAD(kestrin_ffi_kestrin_core_fn_func_notes_by_day);
  Bytes notes = {{0}, 0};
  put_be(&notes, 2, 4);
  put_note(&notes, "n-old", 1760900000000ll - 86400000ll);
  put_note(&notes, "n-new", 1760900000000ll);
  got = p_kestrin_ffi_kestrin_core_fn_func_notes_by_day(MAKE(notes), 1760900000000ll, 0, &st);
  static const uint8_t head[] = {0, 0, 0, 2, 0, 0, 0, 5, 'T', 'O', 'D', 'A', 'Y', 0, 0, 0, 1, 0, 0, 0, 5, 'n', '-', 'n'};
  CHECK(st.code == 0 && got.length > sizeof head && memcmp(got.data, head, sizeof head) == 0);
  CHECK(buffer_holds(got, "YESTERDAY") && buffer_holds(got, "n-old"));
  drop(got);

  /* agenda_header_line of an encoded card. */
  LOAD(kestrin_ffi_kestrin_core_fn_func_agenda_header_line);
  Bytes card = {{0}, 0};
  put_str(&card, "agenda");
  put_range(&card, "week", " Week of Mon 19 Oct 2026 ");
  put_be(&card, 0, 1); /* switch: today */
  put_be(&card, 0, 1); /* week */
  put_be(&card, 0, 1); /* month */
  put_be(&card, 2, 4); /* count */
  put_str(&card, "2 in Week of Mon 19 Oct 2026.");
  put_be(&card, 0, 4); /* days */
  put_be(&card, 0, 1); /* error */
  got = p_kestrin_ffi_kestrin_core_fn_func_agenda_header_line(MAKE(card), &st);
  static const char header[] = "WEEK OF MON 19 OCT 2026 \xc2\xb7 2 ITEMS";
  CHECK(st.code == 0 && buffer_is(got, header, sizeof header - 1));
  drop(got);

  /* agenda_item_meta of an encoded item, then the same item with a byte left over. */
  LOAD(kestrin_ffi_kestrin_core_fn_func_agenda_item_meta);
  Bytes item = {{0}, 0};
  put_item(&item);
  got = p_kestrin_ffi_kestrin_core_fn_func_agenda_item_meta(MAKE(item), &st);
  static const char meta[] = "REMINDER \xc2\xb7 @ The Office \xc2\xb7 in 2h 5m";
  CHECK(st.code == 0 && buffer_is(got, meta, sizeof meta - 1));
  drop(got);
  put_be(&item, 0, 1);
  got = p_kestrin_ffi_kestrin_core_fn_func_agenda_item_meta(MAKE(item), &st);
  CHECK(st.code == 2 && starts_with(st.error_buffer, "Failed to convert arg 'item': "));
  CHECK(got.length == 0);
  drop(st.error_buffer);
  st = fresh();

  /* reminder_session_label with a bool byte of 2. */
  LOAD(kestrin_ffi_kestrin_core_fn_func_reminder_session_label);
  Bytes empty_card = {{0}, 0};
  for (int i = 0; i < 6; ++i) put_str(&empty_card, ""); /* id … starts_at */
  put_be(&empty_card, 0, 8);                             /* starts_ms */
  put_str(&empty_card, "");                              /* starts_local */
  put_be(&empty_card, 0, 3);                             /* remind_at, remind_ms, remind_local */
  put_str(&empty_card, "");                              /* relative */
  put_be(&empty_card, 0, 3);                             /* recur, location, all_day */
  put_str(&empty_card, "");                              /* status */
  put_be(&empty_card, 0, 1);                             /* has_session_launch */
  put_be(&empty_card, 0, 6);                             /* launch */
  put_be(&empty_card, 0, 1);                             /* live_session */
  got = p_kestrin_ffi_kestrin_core_fn_func_reminder_session_label(MAKE(empty_card), 1, &st);
  static const char opening[] = "OPENING A SESSION\xe2\x80\xa6";
  CHECK(st.code == 0 && buffer_is(got, opening, sizeof opening - 1));
  drop(got);
  got = p_kestrin_ffi_kestrin_core_fn_func_reminder_session_label(MAKE(empty_card), 2, &st);
  CHECK(st.code == 2 && buffer_holds(st.error_buffer, "unexpected byte for Boolean"));
  drop(st.error_buffer);

  dlclose(lib);
  if (failures) fprintf(stderr, "%d failed\n", failures);
  return failures ? 1 : 0;
}
