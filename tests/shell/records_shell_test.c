/* Acts as an app shell for the chat, reaction and session exports: dlopen and the generated header only. */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kestrin_core.h"
#include "shell_support.h"


static void put_message(Bytes* b, const char* id, const char* direction, const char* text, int64_t at) {
  put_str(b, id);
  put_str(b, direction);
  put_str(b, text);
  put_be(b, (uint64_t)at, 8);
}

static KestrinCallStatus fresh(void) {
  KestrinCallStatus st;
  memset(&st, 0, sizeof st);
  return st;
}

static int buffer_is(KestrinBuffer buf, const void* bytes, size_t n) {
  return buf.length == n && (n == 0 || memcmp(buf.data, bytes, n) == 0);
}

#define THUMBS_UP "\xF0\x9F\x91\x8D"
#define PIN "\xF0\x9F\x93\x8C"
#define THUMBS_DOWN "\xF0\x9F\x91\x8E"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <libkestrin_core.so>\n", argv[0]);
    return 2;
  }
  lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  LOAD(kestrin_ffi_kestrin_core_buffer_from_bytes);
  LOAD(kestrin_ffi_kestrin_core_buffer_free);
#define BUF(b) p_kestrin_ffi_kestrin_core_buffer_from_bytes((KestrinByteView){(int32_t)(b).n, (b).bytes}, &st)
#define STR(s) p_kestrin_ffi_kestrin_core_buffer_from_bytes((KestrinByteView){(int32_t)strlen(s), (const uint8_t*)(s)}, &st)
#define FREE(b) p_kestrin_ffi_kestrin_core_buffer_free((b), &st)

  /* The checksums the shells were built against. */
  LOAD(kestrin_ffi_kestrin_core_checksum_func_session_instance_id);
  LOAD(kestrin_ffi_kestrin_core_checksum_func_session_is_interactive);
  LOAD(kestrin_ffi_kestrin_core_checksum_constructor_chathistory_new);
  LOAD(kestrin_ffi_kestrin_core_checksum_method_chathistory_add);
  LOAD(kestrin_ffi_kestrin_core_checksum_method_chathistory_is_read);
  LOAD(kestrin_ffi_kestrin_core_checksum_method_chathistory_messages);
  LOAD(kestrin_ffi_kestrin_core_checksum_method_chathistory_newest_at);
  LOAD(kestrin_ffi_kestrin_core_checksum_method_chathistory_read_up_to);
  LOAD(kestrin_ffi_kestrin_core_checksum_method_chathistory_snapshot);
  LOAD(kestrin_ffi_kestrin_core_checksum_method_chathistory_status);
  LOAD(kestrin_ffi_kestrin_core_checksum_func_chat_is_status_ping);
  LOAD(kestrin_ffi_kestrin_core_checksum_func_reactions_excerpt);
  LOAD(kestrin_ffi_kestrin_core_checksum_func_reactions_grouped);
  LOAD(kestrin_ffi_kestrin_core_checksum_func_reactions_toggled);
  LOAD(kestrin_ffi_kestrin_core_checksum_func_reactions_lifecycle);
  LOAD(kestrin_ffi_kestrin_core_checksum_func_reactions_turn_line);
  LOAD(kestrin_ffi_kestrin_core_checksum_func_reactions_picker);
  CHECK(p_kestrin_ffi_kestrin_core_checksum_func_session_instance_id() == 10550);
  CHECK(p_kestrin_ffi_kestrin_core_checksum_func_session_is_interactive() == 7773);
  CHECK(p_kestrin_ffi_kestrin_core_checksum_constructor_chathistory_new() == 64521);
  CHECK(p_kestrin_ffi_kestrin_core_checksum_method_chathistory_add() == 32311);
  CHECK(p_kestrin_ffi_kestrin_core_checksum_method_chathistory_is_read() == 39011);
  CHECK(p_kestrin_ffi_kestrin_core_checksum_method_chathistory_messages() == 2221);
  CHECK(p_kestrin_ffi_kestrin_core_checksum_method_chathistory_newest_at() == 31035);
  CHECK(p_kestrin_ffi_kestrin_core_checksum_method_chathistory_read_up_to() == 46574);
  CHECK(p_kestrin_ffi_kestrin_core_checksum_method_chathistory_snapshot() == 36541);
  CHECK(p_kestrin_ffi_kestrin_core_checksum_method_chathistory_status() == 58271);
  CHECK(p_kestrin_ffi_kestrin_core_checksum_func_chat_is_status_ping() == 57424);
  CHECK(p_kestrin_ffi_kestrin_core_checksum_func_reactions_excerpt() == 44939);
  CHECK(p_kestrin_ffi_kestrin_core_checksum_func_reactions_grouped() == 24145);
  CHECK(p_kestrin_ffi_kestrin_core_checksum_func_reactions_toggled() == 31486);
  CHECK(p_kestrin_ffi_kestrin_core_checksum_func_reactions_lifecycle() == 46486);
  CHECK(p_kestrin_ffi_kestrin_core_checksum_func_reactions_turn_line() == 3951);
  CHECK(p_kestrin_ffi_kestrin_core_checksum_func_reactions_picker() == 46952);

  KestrinCallStatus st = fresh();

  /* session_instance_id: an optional i64, a bool, a string. */
  LOAD(kestrin_ffi_kestrin_core_fn_func_session_instance_id);
  Bytes absent = {{0}, 1};
  KestrinBuffer id = p_kestrin_ffi_kestrin_core_fn_func_session_instance_id(BUF(absent), 0, STR(""), &st);
  CHECK(st.code == 0 && buffer_is(id, "n", 1));
  FREE(id);
  Bytes minus3 = {{0}, 0};
  put_be(&minus3, 1, 1);
  put_be(&minus3, (uint64_t)-3, 8);
  id = p_kestrin_ffi_kestrin_core_fn_func_session_instance_id(BUF(minus3), 1, STR("x"), &st);
  CHECK(st.code == 0 && buffer_is(id, "g-3", 3));
  FREE(id);
  id = p_kestrin_ffi_kestrin_core_fn_func_session_instance_id(BUF(absent), 0, STR("2026-03-01"), &st);
  CHECK(st.code == 0 && buffer_is(id, "c2026-03-01", 11));
  FREE(id);
  LOAD(kestrin_ffi_kestrin_core_fn_func_session_is_interactive);
  CHECK(p_kestrin_ffi_kestrin_core_fn_func_session_is_interactive(STR("claude01"), &st) == 1 && st.code == 0);
  CHECK(p_kestrin_ffi_kestrin_core_fn_func_session_is_interactive(STR("claude"), &st) == 0 && st.code == 0);

  /* The list rules: the checksums the shells were built against, and the mosh line. */
  LOAD(kestrin_ffi_kestrin_core_checksum_func_session_title);
  LOAD(kestrin_ffi_kestrin_core_checksum_func_session_time_ago);
  LOAD(kestrin_ffi_kestrin_core_checksum_func_session_mosh_command);
  LOAD(kestrin_ffi_kestrin_core_checksum_func_session_is_claude_n);
  LOAD(kestrin_ffi_kestrin_core_checksum_func_session_is_human);
  LOAD(kestrin_ffi_kestrin_core_checksum_func_session_is_parked_origin);
  LOAD(kestrin_ffi_kestrin_core_checksum_func_session_is_parked_resolved);
  CHECK(p_kestrin_ffi_kestrin_core_checksum_func_session_title() == 30864);
  CHECK(p_kestrin_ffi_kestrin_core_checksum_func_session_time_ago() == 19195);
  CHECK(p_kestrin_ffi_kestrin_core_checksum_func_session_mosh_command() == 9104);
  CHECK(p_kestrin_ffi_kestrin_core_checksum_func_session_is_claude_n() == 56359);
  CHECK(p_kestrin_ffi_kestrin_core_checksum_func_session_is_human() == 42530);
  CHECK(p_kestrin_ffi_kestrin_core_checksum_func_session_is_parked_origin() == 26718);
  CHECK(p_kestrin_ffi_kestrin_core_checksum_func_session_is_parked_resolved() == 65291);
  LOAD(kestrin_ffi_kestrin_core_fn_func_session_mosh_command);
  {
    /* SessionEntry: name, created, harness, is_corrl, attach_cmd, origin, rate_limited, login_url, generation. */
    Bytes entry = {{0}, 0};
    put_str(&entry, "x;touch F");
    put_str(&entry, "2026-03-01T12:00:00Z");
    put_str(&entry, "CL");
    put_be(&entry, 0, 1);
    put_be(&entry, 0, 1);
    put_be(&entry, 0, 1);
    put_be(&entry, 0, 1);
    put_be(&entry, 0, 1);
    put_be(&entry, 0, 1);
    KestrinBuffer line = p_kestrin_ffi_kestrin_core_fn_func_session_mosh_command(BUF(entry), &st);
    const char* expect = "mosh box -- tmux attach -t 'x;touch F'";
    CHECK(st.code == 0 && buffer_is(line, expect, strlen(expect)));
    FREE(line);
  }
  LOAD(kestrin_ffi_kestrin_core_fn_func_session_is_human);
  CHECK(p_kestrin_ffi_kestrin_core_fn_func_session_is_human(STR("opencode2"), &st) == 1 && st.code == 0);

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
  void* history = p_kestrin_ffi_kestrin_core_fn_constructor_chathistory_new(&st);
  CHECK(st.code == 0 && history != NULL);
  Bytes hi = {{0}, 0}, working = {{0}, 0};
  put_message(&hi, "a", "from_orik", "hi " THUMBS_UP, 100);
  put_message(&working, "w", "from_session", "working", 101);
  CHECK(p_kestrin_ffi_kestrin_core_fn_method_chathistory_add(H, BUF(hi), &st) == 1 && st.code == 0);
  CHECK(p_kestrin_ffi_kestrin_core_fn_method_chathistory_add(H, BUF(hi), &st) == 0 && st.code == 0);
  CHECK(p_kestrin_ffi_kestrin_core_fn_method_chathistory_add(H, BUF(working), &st) == 1 && st.code == 0);
  CHECK(p_kestrin_ffi_kestrin_core_fn_method_chathistory_is_read(H, BUF(hi), &st) == 0 && st.code == 0);
  Bytes list = {{0}, 0};
  put_be(&list, 1, 4);
  put_message(&list, "a", "from_orik", "hi " THUMBS_UP, 100);
  KestrinBuffer messages = p_kestrin_ffi_kestrin_core_fn_method_chathistory_messages(H, &st);
  CHECK(st.code == 0 && buffer_is(messages, list.bytes, list.n));
  FREE(messages);
  Bytes status = {{0}, 0};
  put_be(&status, 1, 1);
  put_str(&status, "working");
  KestrinBuffer line = p_kestrin_ffi_kestrin_core_fn_method_chathistory_status(H, 150, &st);
  CHECK(st.code == 0 && buffer_is(line, status.bytes, status.n));
  FREE(line);
  line = p_kestrin_ffi_kestrin_core_fn_method_chathistory_status(H, 192, &st);
  CHECK(st.code == 0 && buffer_is(line, "\0", 1));
  FREE(line);
  CHECK(p_kestrin_ffi_kestrin_core_fn_method_chathistory_newest_at(H, &st) == 101 && st.code == 0);
  /* A message cut short is refused by name; the log is untouched. */
  Bytes cut = hi;
  cut.n -= 1;
  CHECK(p_kestrin_ffi_kestrin_core_fn_method_chathistory_add(H, BUF(cut), &st) == 0);
  CHECK(st.code == 2 && st.error_buffer.length > 0 &&
        memcmp(st.error_buffer.data, "Failed to convert arg 'message': ", 33) == 0);
  FREE(st.error_buffer);
  st = fresh();
  CHECK(p_kestrin_ffi_kestrin_core_fn_method_chathistory_newest_at(H, &st) == 101 && st.code == 0);
  p_kestrin_ffi_kestrin_core_fn_free_chathistory(history, &st);
  CHECK(st.code == 0);

  LOAD(kestrin_ffi_kestrin_core_fn_func_chat_is_status_ping);
  CHECK(p_kestrin_ffi_kestrin_core_fn_func_chat_is_status_ping(STR("from_orik"), STR("idle"), &st) == 0);
  CHECK(p_kestrin_ffi_kestrin_core_fn_func_chat_is_status_ping(STR("from_session"), STR("idle"), &st) == 1);

  /* Reactions: a list of records in, a list of records out. */
  LOAD(kestrin_ffi_kestrin_core_fn_func_reactions_grouped);
  Bytes reactions = {{0}, 0};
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
  put_be(&groups, 2, 4);
  put_str(&groups, "m1");
  put_be(&groups, 1, 4);
  put_str(&groups, THUMBS_UP);
  put_str(&groups, "m2");
  put_be(&groups, 1, 4);
  put_str(&groups, PIN);
  KestrinBuffer grouped = p_kestrin_ffi_kestrin_core_fn_func_reactions_grouped(BUF(reactions), &st);
  CHECK(st.code == 0 && buffer_is(grouped, groups.bytes, groups.n));
  FREE(grouped);

  LOAD(kestrin_ffi_kestrin_core_fn_func_reactions_turn_line);
  Bytes turn = {{0}, 0};
  put_be(&turn, 1, 1);
  put_str(&turn, THUMBS_DOWN);
  put_str(&turn, "the quote");
  KestrinBuffer t = p_kestrin_ffi_kestrin_core_fn_func_reactions_turn_line(STR(THUMBS_DOWN " on: the quote\nmore"), &st);
  CHECK(st.code == 0 && buffer_is(t, turn.bytes, turn.n));
  FREE(t);
  t = p_kestrin_ffi_kestrin_core_fn_func_reactions_turn_line(STR(PIN " on: x"), &st);
  CHECK(st.code == 0 && buffer_is(t, "\0", 1));
  FREE(t);

  LOAD(kestrin_ffi_kestrin_core_fn_func_reactions_picker);
  Bytes picker = {{0}, 0};
  put_be(&picker, 3, 4);
  put_str(&picker, THUMBS_UP);
  put_str(&picker, PIN);
  put_str(&picker, THUMBS_DOWN);
  KestrinBuffer p = p_kestrin_ffi_kestrin_core_fn_func_reactions_picker(&st);
  CHECK(st.code == 0 && buffer_is(p, picker.bytes, picker.n));
  FREE(p);

  LOAD(kestrin_ffi_kestrin_core_fn_func_reactions_toggled);
  Bytes current = {{0}, 0};
  put_be(&current, 2, 4);
  put_str(&current, THUMBS_UP);
  put_str(&current, PIN);
  Bytes toggled = {{0}, 0};
  put_be(&toggled, 2, 4);
  put_str(&toggled, PIN);
  put_str(&toggled, THUMBS_DOWN);
  KestrinBuffer tg = p_kestrin_ffi_kestrin_core_fn_func_reactions_toggled(BUF(current), STR(THUMBS_DOWN), &st);
  CHECK(st.code == 0 && buffer_is(tg, toggled.bytes, toggled.n));
  FREE(tg);

  dlclose(lib);
  if (failures == 0) printf("record shell checks passed\n");
  return failures == 0 ? 0 : 1;
}
