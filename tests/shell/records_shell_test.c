/* Acts as an app shell for the chat, reaction and session exports: dlopen and the generated header only. */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kestrin_core.h"
#include "shell_buffers.h"


/* Packs arguments field by field into raw bytes, passes them to the library's C exports, and
   compares each returned buffer byte for byte with a hand-packed expectation. main opens the
   library first, compares the checksum tables, then runs the session, chat and reaction sections,
   loading a function before its first call. The sections share one call status, replaced after the
   single call that is meant to fail, and a failure count that decides the exit code. put_message
   writes three strings and an 8-byte time; nothing in the bytes names a field, so the order must
   match the record's. */
static void put_message(Bytes* b, const char* id, const char* direction, const char* text, int64_t at) {
  put_str(b, id);
  put_str(b, direction);
  put_str(b, text);
  put_be(b, (uint64_t)at, 8);
}

/* These are UTF-8 bytes, four to each emoji. They must stay string literals, not variables,
   because the calls below join them to neighbouring text at compile time: "hi " THUMBS_UP is one
   7-byte string. */
#define THUMBS_UP "\xF0\x9F\x91\x8D"
#define PIN "\xF0\x9F\x93\x8C"
#define THUMBS_DOWN "\xF0\x9F\x91\x8E"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <libkestrin_core.so>\n", argv[0]);
    return 2;
  }
  /* Must come before the first LOAD, which needs the open library to find its symbol. */
  open_library(argv[1]);

  /* The checksums the shells were built against. */
  static const Checksum sums[] = {
      {"kestrin_ffi_kestrin_core_checksum_func_session_instance_id", 10550},
      {"kestrin_ffi_kestrin_core_checksum_func_session_is_interactive", 7773},
      {"kestrin_ffi_kestrin_core_checksum_constructor_chathistory_new", 64521},
      {"kestrin_ffi_kestrin_core_checksum_method_chathistory_add", 32311},
      {"kestrin_ffi_kestrin_core_checksum_method_chathistory_is_read", 39011},
      {"kestrin_ffi_kestrin_core_checksum_method_chathistory_messages", 2221},
      {"kestrin_ffi_kestrin_core_checksum_method_chathistory_newest_at", 31035},
      {"kestrin_ffi_kestrin_core_checksum_method_chathistory_read_up_to", 46574},
      {"kestrin_ffi_kestrin_core_checksum_method_chathistory_snapshot", 36541},
      {"kestrin_ffi_kestrin_core_checksum_method_chathistory_status", 58271},
      {"kestrin_ffi_kestrin_core_checksum_func_chat_is_status_ping", 57424},
      {"kestrin_ffi_kestrin_core_checksum_func_reactions_excerpt", 44939},
      {"kestrin_ffi_kestrin_core_checksum_func_reactions_grouped", 24145},
      {"kestrin_ffi_kestrin_core_checksum_func_reactions_toggled", 31486},
      {"kestrin_ffi_kestrin_core_checksum_func_reactions_lifecycle", 46486},
      {"kestrin_ffi_kestrin_core_checksum_func_reactions_turn_line", 3951},
      {"kestrin_ffi_kestrin_core_checksum_func_reactions_picker", 46952},
  };
  /* Done before the calls, since the byte layouts packed below fit only the interface these
     numbers belong to. */
  CHECK_CHECKSUMS(sums);

  KestrinCallStatus st = fresh();

  /* session_instance_id: an optional i64, a bool, a string. */
  LOAD(kestrin_ffi_kestrin_core_fn_func_session_instance_id);
  /* An absent optional is a single zero byte, hence a length of 1 over zeroed storage. */
  Bytes absent = {{0}, 1};
  KestrinBuffer id = p_kestrin_ffi_kestrin_core_fn_func_session_instance_id(MAKE(absent), 0, text_buffer(""), &st);
  CHECK(st.code == 0 && buffer_is(id, "n", 1));
  drop(id);
  Bytes minus3 = {{0}, 0};
  /* A present optional is a tag byte of 1 followed by the value. The cast turns -3 into its two's
     complement pattern, FF seven times and then FD, sent high byte first. */
  put_be(&minus3, 1, 1);
  put_be(&minus3, (uint64_t)-3, 8);
  /* The generation wins even with the flag set and a text given: the result is "g-3", not
     something built from "x". */
  id = p_kestrin_ffi_kestrin_core_fn_func_session_instance_id(MAKE(minus3), 1, text_buffer("x"), &st);
  CHECK(st.code == 0 && buffer_is(id, "g-3", 3));
  drop(id);
  /* With no generation, a non-empty text gives "c" and the text, 1 + 10 = 11 bytes; the empty text
     above gave just "n". */
  id = p_kestrin_ffi_kestrin_core_fn_func_session_instance_id(MAKE(absent), 0, text_buffer("2026-03-01"), &st);
  CHECK(st.code == 0 && buffer_is(id, "c2026-03-01", 11));
  drop(id);
  LOAD(kestrin_ffi_kestrin_core_fn_func_session_is_interactive);
  CHECK(p_kestrin_ffi_kestrin_core_fn_func_session_is_interactive(text_buffer("claude01"), &st) == 1 && st.code == 0);
  CHECK(p_kestrin_ffi_kestrin_core_fn_func_session_is_interactive(text_buffer("claude"), &st) == 0 && st.code == 0);

  /* The list rules: the checksums the shells were built against, and the mosh line. */
  static const Checksum list_sums[] = {
      {"kestrin_ffi_kestrin_core_checksum_func_session_title", 30864},
      {"kestrin_ffi_kestrin_core_checksum_func_session_time_ago", 19195},
      {"kestrin_ffi_kestrin_core_checksum_func_session_mosh_command", 9104},
      {"kestrin_ffi_kestrin_core_checksum_func_session_is_claude_n", 56359},
      {"kestrin_ffi_kestrin_core_checksum_func_session_is_human", 42530},
      {"kestrin_ffi_kestrin_core_checksum_func_session_is_parked_origin", 26718},
      {"kestrin_ffi_kestrin_core_checksum_func_session_is_parked_resolved", 65291},
  };
  CHECK_CHECKSUMS(list_sums);
  LOAD(kestrin_ffi_kestrin_core_fn_func_session_mosh_command);
  {
    /* SessionEntry: name, created, harness, is_corrl, attach_cmd, origin, rate_limited, login_url, generation. */
    Bytes entry = {{0}, 0};
    /* The semicolon would end the command in a shell, so this name shows whether the export quotes
       it. */
    put_str(&entry, "x;touch F");
    put_str(&entry, "2026-03-01T12:00:00Z");
    put_str(&entry, "CL");
    /* Six single zero bytes finish the record: false for each flag and absent for each optional. A
       field added to SessionEntry needs its bytes here too, in its own place. */
    put_be(&entry, 0, 1);
    put_be(&entry, 0, 1);
    put_be(&entry, 0, 1);
    put_be(&entry, 0, 1);
    put_be(&entry, 0, 1);
    put_be(&entry, 0, 1);
    KestrinBuffer line = p_kestrin_ffi_kestrin_core_fn_func_session_mosh_command(MAKE(entry), &st);
    /* The whole name sits inside single quotes, so a shell reads it as one tmux target and does
       not run touch. */
    const char* expect = "mosh box -- tmux attach -t 'x;touch F'";
    CHECK(st.code == 0 && buffer_is(line, expect, strlen(expect)));
    drop(line);
  }
  LOAD(kestrin_ffi_kestrin_core_fn_func_session_is_human);
  CHECK(p_kestrin_ffi_kestrin_core_fn_func_session_is_human(text_buffer("opencode2"), &st) == 1 && st.code == 0);

  /* ChatHistory: messages cross as records, lists and optional strings. */
  LOAD(kestrin_ffi_kestrin_core_fn_constructor_chathistory_new);
  LOAD(kestrin_ffi_kestrin_core_fn_method_chathistory_add);
  LOAD(kestrin_ffi_kestrin_core_fn_method_chathistory_messages);
  LOAD(kestrin_ffi_kestrin_core_fn_method_chathistory_status);
  LOAD(kestrin_ffi_kestrin_core_fn_method_chathistory_newest_at);
  LOAD(kestrin_ffi_kestrin_core_fn_method_chathistory_is_read);
  LOAD(kestrin_ffi_kestrin_core_fn_free_chathistory);
  LOAD(kestrin_ffi_kestrin_core_fn_clone_chathistory);
/* Each call consumes the handle's reference: the shell passes a clone and keeps its own. */
#define H p_kestrin_ffi_kestrin_core_fn_clone_chathistory(history, &st)
  /* The shell's own reference, held until the free call at the end of this section. H refers to
     history and st by name, so both must be in scope wherever it is used. */
  void* history = p_kestrin_ffi_kestrin_core_fn_constructor_chathistory_new(&st);
  CHECK(st.code == 0 && history != NULL);
  Bytes hi = {{0}, 0}, working = {{0}, 0};
  put_message(&hi, "a", "from_orik", "hi " THUMBS_UP, 100);
  put_message(&working, "w", "from_session", "working", 101);
  CHECK(p_kestrin_ffi_kestrin_core_fn_method_chathistory_add(H, MAKE(hi), &st) == 1 && st.code == 0);
  /* Adding the same message again returns 0: a duplicate is not stored twice. */
  CHECK(p_kestrin_ffi_kestrin_core_fn_method_chathistory_add(H, MAKE(hi), &st) == 0 && st.code == 0);
  /* A status ping also returns 1 as newly added, though it is kept out of the message list checked
     next. */
  CHECK(p_kestrin_ffi_kestrin_core_fn_method_chathistory_add(H, MAKE(working), &st) == 1 && st.code == 0);
  CHECK(p_kestrin_ffi_kestrin_core_fn_method_chathistory_is_read(H, MAKE(hi), &st) == 0 && st.code == 0);
  Bytes list = {{0}, 0};
  /* A list starts with a 4-byte count. It is 1, not 2, because "working" shows up as the status
     and not as a message. */
  put_be(&list, 1, 4);
  put_message(&list, "a", "from_orik", "hi " THUMBS_UP, 100);
  KestrinBuffer messages = p_kestrin_ffi_kestrin_core_fn_method_chathistory_messages(H, &st);
  CHECK(st.code == 0 && buffer_is(messages, list.bytes, list.n));
  drop(messages);
  Bytes status = {{0}, 0};
  put_be(&status, 1, 1);
  put_str(&status, "working");
  /* At 150 the ping from 101 is 49 old and still counts; at 192 it is 91 old and the status is
     none. */
  KestrinBuffer line = p_kestrin_ffi_kestrin_core_fn_method_chathistory_status(H, 150, &st);
  CHECK(st.code == 0 && buffer_is(line, status.bytes, status.n));
  drop(line);
  line = p_kestrin_ffi_kestrin_core_fn_method_chathistory_status(H, 192, &st);
  CHECK(st.code == 0 && buffer_is(line, "\0", 1));
  drop(line);
  /* The newest time is the ping's 101, not the listed message's 100, so pings count here. */
  CHECK(p_kestrin_ffi_kestrin_core_fn_method_chathistory_newest_at(H, &st) == 101 && st.code == 0);
  /* A message cut short is refused by name; the log is untouched. */
  Bytes cut = hi;
  /* cut is a copy, so hi keeps its full length. The record is 5 + 13 + 11 + 8 = 37 bytes; at 36
     the time lacks its last byte. */
  cut.n -= 1;
  CHECK(p_kestrin_ffi_kestrin_core_fn_method_chathistory_add(H, MAKE(cut), &st) == 0);
  /* Code 2 marks an argument that could not be decoded, and its buffer holds plain text with no
     length in front. The 33 bytes compared are the prefix up to and including the space after the
     colon. */
  CHECK(st.code == 2 && st.error_buffer.length > 0 &&
        memcmp(st.error_buffer.data, "Failed to convert arg 'message': ", 33) == 0);
  /* Release the error text before the status is overwritten, or the only pointer to it is lost. */
  drop(st.error_buffer);
  /* Clears the expected code 2, which would otherwise make the later st.code == 0 checks fail. */
  st = fresh();
  CHECK(p_kestrin_ffi_kestrin_core_fn_method_chathistory_newest_at(H, &st) == 101 && st.code == 0);
  p_kestrin_ffi_kestrin_core_fn_free_chathistory(history, &st);
  CHECK(st.code == 0);

  LOAD(kestrin_ffi_kestrin_core_fn_func_chat_is_status_ping);
  /* The same word counts as a ping only when it comes from the session, not from the user's side. */
  CHECK(p_kestrin_ffi_kestrin_core_fn_func_chat_is_status_ping(text_buffer("from_orik"), text_buffer("idle"), &st) == 0);
  CHECK(p_kestrin_ffi_kestrin_core_fn_func_chat_is_status_ping(text_buffer("from_session"), text_buffer("idle"), &st) == 1);

  /* Reactions: a list of records in, a list of records out. */
  LOAD(kestrin_ffi_kestrin_core_fn_func_reactions_grouped);
  Bytes reactions = {{0}, 0};
  /* Three reactions, of which the first and third differ only in their final number. */
  put_be(&reactions, 3, 4);
  put_str(&reactions, "m1");
  put_str(&reactions, THUMBS_UP);
  put_be(&reactions, 1, 8);
  put_str(&reactions, "m2");
  put_str(&reactions, PIN);
  put_be(&reactions, 2, 8);
  put_str(&reactions, "m1");
  put_str(&reactions, THUMBS_UP);
  put_be(&reactions, 3, 8);
  Bytes groups = {{0}, 0};
  /* Two groups come back, m1 before m2. The repeated thumbs-up on m1 appears once, so each inner
     list has a count of 1. */
  put_be(&groups, 2, 4);
  put_str(&groups, "m1");
  put_be(&groups, 1, 4);
  put_str(&groups, THUMBS_UP);
  put_str(&groups, "m2");
  put_be(&groups, 1, 4);
  put_str(&groups, PIN);
  KestrinBuffer grouped = p_kestrin_ffi_kestrin_core_fn_func_reactions_grouped(MAKE(reactions), &st);
  CHECK(st.code == 0 && buffer_is(grouped, groups.bytes, groups.n));
  drop(grouped);

  LOAD(kestrin_ffi_kestrin_core_fn_func_reactions_turn_line);
  Bytes turn = {{0}, 0};
  put_be(&turn, 1, 1);
  put_str(&turn, THUMBS_DOWN);
  put_str(&turn, "the quote");
  /* The quote ends at the line break: "more" must not appear in the result. */
  KestrinBuffer t = p_kestrin_ffi_kestrin_core_fn_func_reactions_turn_line(text_buffer(THUMBS_DOWN " on: the quote\nmore"), &st);
  CHECK(st.code == 0 && buffer_is(t, turn.bytes, turn.n));
  drop(t);
  /* A pin in the same form is not read as a reaction line, so the answer is none, the single zero
     byte. */
  t = p_kestrin_ffi_kestrin_core_fn_func_reactions_turn_line(text_buffer(PIN " on: x"), &st);
  CHECK(st.code == 0 && buffer_is(t, "\0", 1));
  drop(t);

  LOAD(kestrin_ffi_kestrin_core_fn_func_reactions_picker);
  Bytes picker = {{0}, 0};
  /* The order is checked as well as the content, because the comparison covers the whole buffer. */
  put_be(&picker, 3, 4);
  put_str(&picker, THUMBS_UP);
  put_str(&picker, PIN);
  put_str(&picker, THUMBS_DOWN);
  KestrinBuffer p = p_kestrin_ffi_kestrin_core_fn_func_reactions_picker(&st);
  CHECK(st.code == 0 && buffer_is(p, picker.bytes, picker.n));
  drop(p);

  LOAD(kestrin_ffi_kestrin_core_fn_func_reactions_toggled);
  Bytes current = {{0}, 0};
  put_be(&current, 2, 4);
  put_str(&current, THUMBS_UP);
  put_str(&current, PIN);
  Bytes toggled = {{0}, 0};
  /* Adding thumbs-down removes the opposite thumb, keeps the pin and puts the new emoji last, so
     the count stays at 2. */
  put_be(&toggled, 2, 4);
  put_str(&toggled, PIN);
  put_str(&toggled, THUMBS_DOWN);
  KestrinBuffer tg = p_kestrin_ffi_kestrin_core_fn_func_reactions_toggled(MAKE(current), text_buffer(THUMBS_DOWN), &st);
  CHECK(st.code == 0 && buffer_is(tg, toggled.bytes, toggled.n));
  drop(tg);

  /* Unload last: the p_ function pointers are invalid once the library is closed. */
  dlclose(lib);
  if (failures == 0) printf("record shell checks passed\n");
  return failures == 0 ? 0 : 1;
}
