/* Acts as an app shell for the owner-screens object: dlopen and the generated headers only. The tests' scripted
 * Node server on 127.0.0.1 stands in for the server API. */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kestrin_core.h"
#include "vesk_client_kit.h"
#include "peer_server.h"
#include "shell_buffers.h"

/* The result goes out through the pointer, and the status is left as the caller set it. The handle
   is ignored, so the same token answers for whatever handle comes in. */
static void token_slot(uint64_t handle, KestrinBuffer* result, KestrinCallStatus* status) {
  (void)handle;
  (void)status;
  *result = text_buffer("tok");
}
/* Nothing is allocated per handle, so there is nothing to release here; the table still needs an
   entry in this slot. */
static void free_handle(uint64_t handle) { (void)handle; }

/* Scripts one answer: its body as JSON text inside the script's JSON. */
static void script(const char* method, const char* path, const char* answer_body) {
  char answers[1024];
  /* The body lands inside a JSON string, so its quotes must arrive already escaped with a
     backslash. The wrapper takes 13 characters and the terminator one, so a body of up to 1010
     characters fits; a longer one would be cut and leave the JSON unclosed. */
  snprintf(answers, sizeof answers, "[{\"body\":\"%s\"}]", answer_body);
  CHECK(peer_script(method, path, answers));
}

/* A GateAnswer in interface order: a label, no other text, not dismissed, one photo, an option id. */
static void put_answer(Bytes* b) {
  /* No field names are written, so order and widths alone give the bytes their meaning. A string
     is a four-byte big-endian length and its text, which makes this record 52 bytes long. */
  put_str(b, "g1");
  /* An optional field starts with one byte: 1 means the value follows, 0 means it is absent and
     nothing follows. */
  put_be(b, 1, 1);
  put_str(b, "Approve");
  put_be(b, 0, 1);          /* other */
  put_be(b, 0, 1);          /* dismiss */
  /* A list starts with its four-byte count; the next two strings belong to the single photo. */
  put_be(b, 1, 4);          /* photos */
  put_str(b, "p1");
  put_str(b, "approve");
  put_be(b, 1, 1);
  put_str(b, "opt-2");
  put_be(b, 0, 1);          /* content_hash */
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s <libkestrin_core.so> <fixture folder> <api_server.js>\n", argv[0]);
    return 2;
  }
  /* The server script is the third argument and the library the first, so the order here is the
     reverse of the command line. A nonzero result becomes the exit code unchanged. */
  int started = peer_and_library_start(argv[3], argv[1]);
  if (started != 0) return started;
  load_buffer_functions();
  KestrinCallStatus st = fresh();

  /* The checksums of the object's operations, as the shells were built against them. */
  static const Checksum sums[] = {
      {"kestrin_ffi_kestrin_core_checksum_constructor_ownerscreens_live", 4327},
      {"kestrin_ffi_kestrin_core_checksum_constructor_ownerscreens_fixture", 45219},
      {"kestrin_ffi_kestrin_core_checksum_method_ownerscreens_gates", 65187},
      {"kestrin_ffi_kestrin_core_checksum_method_ownerscreens_answer_gate", 48209},
      {"kestrin_ffi_kestrin_core_checksum_method_ownerscreens_open_gate_session", 22186},
      {"kestrin_ffi_kestrin_core_checksum_method_ownerscreens_office", 21285},
      {"kestrin_ffi_kestrin_core_checksum_method_ownerscreens_office_done", 6894},
      {"kestrin_ffi_kestrin_core_checksum_method_ownerscreens_queues", 11035},
      {"kestrin_ffi_kestrin_core_checksum_method_ownerscreens_set_round_minutes", 5558},
      {"kestrin_ffi_kestrin_core_checksum_method_ownerscreens_notifications", 20143},
      {"kestrin_ffi_kestrin_core_checksum_method_ownerscreens_mark_notes_read", 19928},
      {"kestrin_ffi_kestrin_core_checksum_method_ownerscreens_dismiss_notes", 5334},
      {"kestrin_ffi_kestrin_core_checksum_method_ownerscreens_reschedule_reminder", 16565},
      {"kestrin_ffi_kestrin_core_checksum_method_ownerscreens_open_reminder_session", 19962},
      {"kestrin_ffi_kestrin_core_checksum_method_ownerscreens_agenda", 64440},
      {"kestrin_ffi_kestrin_core_checksum_method_ownerscreens_change_occurrence", 56515},
      {"kestrin_ffi_kestrin_core_checksum_method_ownerscreens_is_fixture", 1566},
      {"kestrin_ffi_kestrin_core_checksum_method_ownerscreens_effect_count", 54144},
      {"kestrin_ffi_kestrin_core_checksum_method_ownerscreens_fixture_chat", 18053},
      {"kestrin_ffi_kestrin_core_checksum_method_ownerscreens_fixture_screen", 50624},
  };
  CHECK_CHECKSUMS(sums);

  /* Each LOAD provides the pointer that later calls use under the same name with p_ in front. */
  LOAD(kestrin_ffi_vesk_client_kit_fn_init_callback_tokensource);
  LOAD(kestrin_ffi_kestrin_core_fn_constructor_kestrinapi_create);
  LOAD(kestrin_ffi_kestrin_core_fn_clone_kestrinapi);
  LOAD(kestrin_ffi_kestrin_core_fn_free_kestrinapi);
  LOAD(kestrin_ffi_kestrin_core_fn_constructor_ownerscreens_live);
  LOAD(kestrin_ffi_kestrin_core_fn_constructor_ownerscreens_fixture);
  LOAD(kestrin_ffi_kestrin_core_fn_clone_ownerscreens);
  LOAD(kestrin_ffi_kestrin_core_fn_free_ownerscreens);
  LOAD(kestrin_ffi_kestrin_core_fn_method_ownerscreens_answer_gate);
  LOAD(kestrin_ffi_kestrin_core_fn_method_ownerscreens_is_fixture);
  LOAD(kestrin_ffi_kestrin_core_fn_method_ownerscreens_effect_count);
  LOAD(kestrin_ffi_kestrin_core_fn_method_ownerscreens_mark_notes_read);
  /* Each method call takes over one reference of its handle, so the shell passes a clone. */
#define CLONE(h) p_kestrin_ffi_kestrin_core_fn_clone_ownerscreens((h), &st)
  /* Static storage keeps the table valid after the registering call returns, since the library
     calls back through it later. The entries must stay in the order the header declares. */
  static const KestrinCallbackTable_vesk_client_kit_TokenSource tokens = {token_slot, free_handle};
  p_kestrin_ffi_vesk_client_kit_fn_init_callback_tokensource(&tokens);

  /* Live: the answer goes to the server as its sorted JSON body, and the server's answer comes back. */
  script("POST", "/api/gates/answer", "{\\\"ok\\\":true,\\\"status\\\":\\\"relaying\\\",\\\"note\\\":\\\"n\\\"}");
  char base[64];
  snprintf(base, sizeof base, "http://127.0.0.1:%d", peer_port);
  /* Neither callback reads its handle, so no object has to stand behind the 1. */
  void* api = p_kestrin_ffi_kestrin_core_fn_constructor_kestrinapi_create(text_buffer(base), 1, &st);
  CHECK(st.code == 0 && api != NULL);
  /* The constructor takes over the cloned reference, so api remains this function's own and is
     freed separately at the end. */
  void* live = p_kestrin_ffi_kestrin_core_fn_constructor_ownerscreens_live(
      p_kestrin_ffi_kestrin_core_fn_clone_kestrinapi(api, &st), &st);
  CHECK(st.code == 0 && live != NULL);
  CHECK(p_kestrin_ffi_kestrin_core_fn_method_ownerscreens_is_fixture(CLONE(live), &st) == 0);
  Bytes answer = {{0}, 0};
  put_answer(&answer);
  KestrinBuffer result = p_kestrin_ffi_kestrin_core_fn_method_ownerscreens_answer_gate(CLONE(live), MAKE(answer), &st);
  /* Two optional strings: 1, length 8 and "relaying", then 1, length 1 and "n", 19 bytes in all.
     The scripted ok value does not appear in them. */
  static const uint8_t relaying[] = {1, 0, 0, 0, 8, 'r', 'e', 'l', 'a', 'y', 'i', 'n', 'g', 1, 0, 0, 0, 1, 'n'};
  CHECK(st.code == 0 && buffer_is(result, relaying, sizeof relaying));
  drop(result);
  /* The server logged the answer's sorted JSON body, base64 in its log. */
  CHECK(strstr(peer_body(peer_request("GET", "/_peer/log", "")),
               "\"method\":\"POST\",\"target\":\"/api/gates/answer\"") != NULL);
  CHECK(strstr(peer_body(peer_request("GET", "/_peer/log", "")),
               "\"body_base64\":\"eyJkaXNtaXNzIjpmYWxzZSwiaWQiOiJnMSIsImxhYmVsIjoiQXBwcm92ZSIsIm9wdGlvbl9pZCI6Im9wdC0y"
               "Iiwib3RoZXIiOm51bGwsInBob3RvcyI6W3siZGVjaXNpb24iOiJhcHByb3ZlIiwiaWQiOiJwMSJ9XX0=\"") != NULL);

  /* A cut answer never reaches the object. */
  answer.n -= 3;
  st = fresh();
  /* With three bytes gone, the option id still announces five characters but only "opt" is left,
     and the content_hash byte is missing, so decoding fails before the method runs. */
  result = p_kestrin_ffi_kestrin_core_fn_method_ownerscreens_answer_gate(CLONE(live), MAKE(answer), &st);
  CHECK(st.code == 2 && starts_with(st.error_buffer, "Failed to convert arg 'answer': "));
  drop(st.error_buffer);
  /* The error buffer has just been released, so the status must be renewed before it is passed on. */
  st = fresh();

  /* Fixture: counted actions, shared by a clone, and released. */
  void* fixture = p_kestrin_ffi_kestrin_core_fn_constructor_ownerscreens_fixture(text_buffer(argv[2]), &st);
  CHECK(st.code == 0 && fixture != NULL);
  /* Cloning adds a reference and returns the same address, so both names lead to one object and
     each needs its own free. */
  void* clone = p_kestrin_ffi_kestrin_core_fn_clone_ownerscreens(fixture, &st);
  CHECK(st.code == 0 && clone == fixture);
  CHECK(p_kestrin_ffi_kestrin_core_fn_method_ownerscreens_is_fixture(CLONE(clone), &st) == 1);
  /* Only the count was lowered and the bytes stayed in place, so adding 3 restores the full
     record. */
  answer.n += 3;
  result = p_kestrin_ffi_kestrin_core_fn_method_ownerscreens_answer_gate(CLONE(fixture), MAKE(answer), &st);
  /* The fixture answers with the status "sent" and an absent note, shown by the closing 0. */
  static const uint8_t sent[] = {1, 0, 0, 0, 4, 's', 'e', 'n', 't', 0};
  CHECK(st.code == 0 && buffer_is(result, sent, sizeof sent));
  drop(result);
  Bytes no_ids = {{0}, 0};
  /* A count of zero with nothing after it is an empty list. */
  put_be(&no_ids, 0, 4);
  result = p_kestrin_ffi_kestrin_core_fn_method_ownerscreens_mark_notes_read(CLONE(clone), MAKE(no_ids), 1, &st);
  CHECK(st.code == 0);
  drop(result);
  /* One action came through fixture and one through clone, and the shared object counts both. */
  CHECK(p_kestrin_ffi_kestrin_core_fn_method_ownerscreens_effect_count(CLONE(fixture), &st) == 2);
  /* The live object did send an answer, yet its count stays at 0. */
  CHECK(p_kestrin_ffi_kestrin_core_fn_method_ownerscreens_effect_count(CLONE(live), &st) == 0);
  /* This gives up one of the two references, so the object must still answer through fixture with
     its count intact. */
  p_kestrin_ffi_kestrin_core_fn_free_ownerscreens(clone, &st);
  CHECK(p_kestrin_ffi_kestrin_core_fn_method_ownerscreens_effect_count(CLONE(fixture), &st) == 2);
  p_kestrin_ffi_kestrin_core_fn_free_ownerscreens(fixture, &st);
  p_kestrin_ffi_kestrin_core_fn_free_ownerscreens(live, &st);
  p_kestrin_ffi_kestrin_core_fn_free_kestrinapi(api, &st);
  CHECK(st.code == 0);

  peer_stop();
  if (failures) fprintf(stderr, "%d failure(s)\n", failures);
  /* The count itself is not returned, because an exit status keeps only its low eight bits and 256
     failures would look like success. */
  return failures ? 1 : 0;
}
