/* Acts as an app shell for the YubiKey exports: dlopen and the generated headers only. One sign through the shell's
 * card port, signer backend and step tables, over a transport that plays canned card answers; the unlock session's
 * pin, state and cancel; and the escrow copy, absent from the shipped library and set in the test copy. */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kestrin_core.h"
#include "kestrin_testing.h"
#include "shell_buffers.h"


/* ---- the card: SELECT, the serial, then slot 9C holds a P-256 key */

static int connects = 0, disconnects = 0, transmits = 0, steps_seen = 0, last_step = 0, ports_freed = 0;

/* An uncompressed P-256 point is one 0x04 byte, a 32-byte X and a 32-byte Y, which gives the 65
   bytes. That length appears again as 0x41 in the metadata header that transmit puts in front of
   it. */
static const uint8_t kPoint[65] = {0x04, 0x6B, 0x17, 0xD1, 0xF2, 0xE1, 0x2C, 0x42, 0x47, 0xF8, 0xBC, 0xE6, 0xE5,
                                   0x63, 0xA4, 0x40, 0xF2, 0x77, 0x03, 0x7D, 0x81, 0x2D, 0xEB, 0x33, 0xA0, 0xF4,
                                   0xA1, 0x39, 0x45, 0xD8, 0x98, 0xC2, 0x96, 0x4F, 0xE3, 0x42, 0xE2, 0xFE, 0x1A,
                                   0x7F, 0x9B, 0x8E, 0xE7, 0xEB, 0x4A, 0x7C, 0x0F, 0x9E, 0x16, 0x2B, 0xCE, 0x33,
                                   0x57, 0x6B, 0x31, 0x5E, 0xCE, 0xCB, 0xB6, 0x40, 0x68, 0x37, 0xBF, 0x51, 0xF5};

/* Plays the card by looking only at the command's instruction byte, so it keeps no state between
   calls besides the counter. The callback owns the incoming buffer and has to drop it; the answer
   buffer passes to the library. */
static void transmit(uint64_t handle, KestrinBuffer apdu, KestrinBuffer* result, KestrinCallStatus* status) {
  (void)handle;
  (void)status;
  /* bytes cross as a 4-byte length and the bytes */
  uint8_t answer[100];
  /* The first four bytes are left free for the length, which is known only once the payload and
     status word are written. The longest answer is 4 + 7 + 65 + 2 = 78 bytes, so the 100-byte
     array holds it. */
  size_t n = 4;
  /* The length prefix fills bytes 0 to 3 and the class byte is at 4, so the instruction is at 5. A
     shorter buffer reads as instruction 0 and gets the bare status word. */
  uint8_t ins = apdu.length > 5 ? apdu.data[5] : 0;
  /* The drop has to follow the read of the instruction byte, because apdu.data is gone afterwards. */
  drop(apdu);
  ++transmits;
  if (ins == 0xF8) { /* serial 12345678 */
    const uint8_t serial[4] = {0x00, 0xBC, 0x61, 0x4E};
    memcpy(answer + n, serial, 4);
    n += 4;
  } else if (ins == 0xF7) { /* metadata: P-256, then the point under 0x04/0x86 */
    /* Tag 0x01 holds one byte, the algorithm. Tag 0x04 has length 0x43 = 67: the 0x86 tag, its
       length byte and the 65 point bytes. If kPoint changed size, both lengths here would have to
       follow. */
    const uint8_t head[] = {0x01, 0x01, 0x11, 0x04, 0x43, 0x86, 0x41};
    memcpy(answer + n, head, sizeof head);
    memcpy(answer + n + sizeof head, kPoint, sizeof kPoint);
    n += sizeof head + sizeof kPoint;
  }
  /* 90 00 is the card's success status word. SELECT, and whatever other command is neither serial
     nor metadata, gets just these two bytes and so succeeds. */
  answer[n++] = 0x90;
  answer[n++] = 0x00;
  /* The prefix is big-endian and the payload is at most 74 bytes, so the upper three bytes are
     zero and the last one carries the whole length. */
  answer[0] = 0;
  answer[1] = 0;
  answer[2] = 0;
  answer[3] = (uint8_t)(n - 4);
  *result = bytes_buffer(answer, n);
}
static void free_transport(uint64_t handle) { (void)handle; }

static void present(uint64_t handle, int8_t* result, KestrinCallStatus* status) {
  (void)handle;
  (void)status;
  *result = 1;
}
static void watch(uint64_t handle, int8_t on, void* result, KestrinCallStatus* status) {
  (void)handle;
  (void)on;
  (void)result;
  (void)status;
}
static void port_connect(uint64_t handle, uint64_t* result, KestrinCallStatus* status) {
  (void)handle;
  (void)status;
  /* main compares this count with the disconnects, to see that the connection is given back even
     when the sign fails. */
  ++connects;
  *result = 77; /* the shell's own handle of its transport */
}
static void port_disconnect(uint64_t handle, void* result, KestrinCallStatus* status) {
  (void)handle;
  (void)result;
  (void)status;
  ++disconnects;
}
static void free_port(uint64_t handle) {
  (void)handle;
  ++ports_freed;
}

/* ---- the backend: signers fails outside KestrinError */

static void signers(uint64_t handle, KestrinBuffer* result, KestrinCallStatus* status) {
  (void)handle;
  (void)result;
  /* Code 2 marks a failure outside the declared error type, so the error buffer holds plain text
     with no length prefix or variant number. Code 1, which main expects from the sign itself,
     carries a serialized error instead. */
  status->code = 2;
  status->error_buffer = bytes_buffer("server unreachable", 18);
}
static void rudid_sign(uint64_t handle, KestrinBuffer event, KestrinBuffer* result, KestrinCallStatus* status) {
  (void)handle;
  (void)result;
  (void)status;
  /* A callback owns its argument buffers even when it is not meant to run. The negated string
     literal below is false, so reaching that CHECK fails and puts the text in the report. */
  drop(event);
  CHECK(!"rudid_sign is not reached");
}
static void enrol(uint64_t handle, KestrinBuffer certificate, KestrinBuffer proof, void* result, KestrinCallStatus* status) {
  (void)handle;
  (void)result;
  (void)status;
  drop(certificate);
  drop(proof);
  CHECK(!"enrol is not reached");
}
static void submit(uint64_t handle, KestrinBuffer id, KestrinBuffer pubkey, KestrinBuffer der, KestrinBuffer* result,
                   KestrinCallStatus* status) {
  (void)handle;
  (void)result;
  (void)status;
  /* Nothing gets this far, because signers has already failed and the sign ends before there is a
     signature to submit. */
  drop(id);
  drop(pubkey);
  drop(der);
  CHECK(!"submit is not reached");
}
static void identity_pubkey(uint64_t handle, KestrinBuffer* result, KestrinCallStatus* status) {
  (void)handle;
  (void)status;
  /* A single zero byte is how an absent optional value crosses; a present one starts with 1, as in
     the steps argument in main. */
  const uint8_t none = 0;
  *result = bytes_buffer(&none, 1);
}
static void free_backend(uint64_t handle) { (void)handle; }

static void step(uint64_t handle, KestrinBuffer s, void* result, KestrinCallStatus* status) {
  (void)handle;
  (void)result;
  (void)status;
  ++steps_seen;
  /* The step crosses as a 4-byte big-endian number, so the last byte is enough for small values.
     With another length last_step keeps its old value, and the check in main notices. */
  if (s.length == 4) last_step = s.data[3];
  drop(s);
}
static void free_steps(uint64_t handle) { (void)handle; }

/* A SignRequest whose statement "Pay" hashes to its statement_sha256. */
static void put_request(Bytes* b) {
  /* The fields carry no names or tags, so their order and widths are the format. A field added,
     dropped or moved here shifts whatever follows it, and the library would read the request
     wrongly. */
  put_str(b, "r1");
  put_str(b, "");
  put_str(b, "Pay");
  put_str(b, "723afa394daeea97f5db0ca8be09fd8e43e1c22fcc209057b89d2a1fd12114f6");
  put_str(b, "");
  put_str(b, "");
  put_str(b, "pending");
  put_be(b, 0, 8);
  put_be(b, 0, 1);
  put_be(b, 0, 1);
  put_be(b, 0, 1);
  put_be(b, 1, 4);
  put_str(b, "yubikey");
  put_str(b, "sign");
  put_be(b, 0, 1);
  put_be(b, 0, 1);
  put_be(b, 0, 1);
}

/* unlock on a fresh session: its answer's status and error buffer. */
static void no_escrow_unlock(void) {
  /* The lookups run against the library that open_library opened last, so one function serves both
     the shipped library and the test copy. It must be called between open_library and dlclose. */
  LOAD(kestrin_ffi_kestrin_core_fn_constructor_yubikeysession_new);
  LOAD(kestrin_ffi_kestrin_core_fn_method_yubikeysession_unlock);
  LOAD(kestrin_ffi_kestrin_core_fn_func_yubikey_embedded_escrow);
  KestrinCallStatus st = fresh();
  KestrinBuffer escrow = p_kestrin_ffi_kestrin_core_fn_func_yubikey_embedded_escrow(&st);
  /* One zero byte means no escrow. The set form, which testing_copy checks, starts with 1 and goes
     on with a length and the bytes. */
  CHECK(st.code == 0 && escrow.length == 1 && escrow.data[0] == 0);
  drop(escrow);
  /* This sole handle goes straight into unlock, and no free follows. main does it differently: it
     passes a clone to each method call, keeps the original and frees that one itself. */
  void* session = p_kestrin_ffi_kestrin_core_fn_constructor_yubikeysession_new(&st);
  CHECK(st.code == 0 && session != NULL);
  KestrinBuffer line =
      p_kestrin_ffi_kestrin_core_fn_method_yubikeysession_unlock(session, bytes_buffer("/bin/false", 10), &st);
  /* The expected error is a 4-byte 1, the length-prefixed message and one zero byte. The
     comparison covers the whole buffer, so a change of wording or of a field shows up here. */
  Bytes want = {{0}, 0};
  put_be(&want, 1, 4);
  put_str(&want, "This build has no escrow copy of the key configured.");
  put_be(&want, 0, 1);
  CHECK(st.code == 1 && buffer_is(st.error_buffer, want.bytes, want.n));
  CHECK(line.length == 0);
  drop(st.error_buffer);
}

/* The test copy: no escrow until its test-only export sets one, then the set bytes. */
static void testing_copy(const char* path) {
  KestrinCallStatus st = fresh();
  open_library(path);
  /* This has to come before the probe call, since the probe changes what the loaded library
     returns from then on. */
  no_escrow_unlock();
  LOAD(kestrin_ffi_kestrin_core_fn_func_probe_yubikey_escrow);
  LOAD(kestrin_ffi_kestrin_core_fn_func_yubikey_embedded_escrow);
  /* The array ends in a NUL that is not part of the escrow, hence sizeof file - 1 throughout: 22
     bytes. */
  const uint8_t file[] = "age-encryption.org/v1\n";
  /* A byte string crosses as its 4-byte length and the bytes, so the argument is 4 + 22 = 26
     bytes. */
  Bytes arg = {{0}, 0};
  put_be(&arg, sizeof file - 1, 4);
  memcpy(arg.bytes + arg.n, file, sizeof file - 1);
  arg.n += sizeof file - 1;
  p_kestrin_ffi_kestrin_core_fn_func_probe_yubikey_escrow(MAKE(arg), 15482391, &st);
  CHECK(st.code == 0);
  KestrinBuffer escrow = p_kestrin_ffi_kestrin_core_fn_func_yubikey_embedded_escrow(&st);
  /* The answer is the argument's encoding with a presence byte of 1 in front, 1 + 4 + 22 = 27
     bytes. */
  Bytes want = {{0}, 0};
  put_be(&want, 1, 1);
  put_be(&want, sizeof file - 1, 4);
  memcpy(want.bytes + want.n, file, sizeof file - 1);
  want.n += sizeof file - 1;
  CHECK(st.code == 0 && buffer_is(escrow, want.bytes, want.n));
  drop(escrow);
  dlclose(lib);
}

int main(int argc, char** argv) {
  /* A wrong call returns 2, which a caller can tell from the 1 of failed checks. */
  if (argc != 3) {
    fprintf(stderr, "usage: %s <libkestrin_core.so> <libkestrin_core_testing.so>\n", argv[0]);
    return 2;
  }
  open_library(argv[1]);
  KestrinCallStatus st = fresh();

  /* ---- one sign through the three tables */
  LOAD(kestrin_ffi_kestrin_core_fn_init_callback_pivtransport);
  LOAD(kestrin_ffi_kestrin_core_fn_init_callback_yubikeyport);
  LOAD(kestrin_ffi_kestrin_core_fn_init_callback_signerbackend);
  LOAD(kestrin_ffi_kestrin_core_fn_init_callback_signsteps);
  LOAD(kestrin_ffi_kestrin_core_fn_constructor_yubikeysigner_new);
  LOAD(kestrin_ffi_kestrin_core_fn_method_yubikeysigner_sign);
  LOAD(kestrin_ffi_kestrin_core_fn_clone_yubikeysigner);
  LOAD(kestrin_ffi_kestrin_core_fn_free_yubikeysigner);
  /* The initialisers are positional, so the callbacks must stand in the order the generated header
     declares them. Static storage keeps the tables valid for the whole run, should the library
     hold on to the pointers. */
  static const KestrinCallbackTable_kestrin_core_PivTransport transport_table = {transmit, free_transport};
  static const KestrinCallbackTable_kestrin_core_YubiKeyPort port_table = {present, watch, port_connect,
                                                                           port_disconnect, free_port};
  static const KestrinCallbackTable_kestrin_core_SignerBackend backend_table = {
      signers, rudid_sign, enrol, submit, identity_pubkey, free_backend};
  static const KestrinCallbackTable_kestrin_core_SignSteps steps_table = {step, free_steps};
  /* The tables are registered before the signer exists, because signing reaches the port,
     transport, backend and steps only through them. */
  p_kestrin_ffi_kestrin_core_fn_init_callback_pivtransport(&transport_table);
  p_kestrin_ffi_kestrin_core_fn_init_callback_yubikeyport(&port_table);
  p_kestrin_ffi_kestrin_core_fn_init_callback_signerbackend(&backend_table);
  p_kestrin_ffi_kestrin_core_fn_init_callback_signsteps(&steps_table);
  /* 1 and 2 are the shell's own handles for its callback objects. The callbacks here ignore the
     handle they are given. */
  void* signer = p_kestrin_ffi_kestrin_core_fn_constructor_yubikeysigner_new(1, 2, &st);
  CHECK(st.code == 0 && signer != NULL);
  Bytes r = {{0}, 0};
  put_request(&r);
  /* An optional callback object: presence byte 1, then the 8-byte handle 3. */
  Bytes steps = {{0}, 0};
  put_be(&steps, 1, 1);
  put_be(&steps, 3, 8);
  /* The method call uses up the handle it gets, so it is given a clone and the original stays
     valid for the free below. The PIN is passed as its six raw bytes, without a length prefix. */
  KestrinBuffer result = p_kestrin_ffi_kestrin_core_fn_method_yubikeysigner_sign(
      p_kestrin_ffi_kestrin_core_fn_clone_yubikeysigner(signer, &st), MAKE(r), bytes_buffer("123456", 6), MAKE(steps),
      &st);
  /* The backend's plain text comes back wrapped as a declared error, so the shell sees code 1 and
     not the callback's code 2. */
  Bytes failure = {{0}, 0};
  put_be(&failure, 1, 4);
  put_str(&failure, "network: callback failed: server unreachable");
  CHECK(st.code == 1 && buffer_is(st.error_buffer, failure.bytes, failure.n));
  CHECK(result.length == 0);
  drop(st.error_buffer);
  /* The status still holds code 1 from the sign, and the next checks need it to start from zero. */
  st = fresh();
  /* One connect and one disconnect show that the card is released on the failing path too. SELECT,
     serial and metadata make at least three commands. */
  CHECK(connects == 1 && disconnects == 1 && transmits >= 3);
  CHECK(steps_seen == 1 && last_step == 1); /* Reading */
  /* This is the last handle, so freeing it also frees the port. Had sign not used up its clone, a
     reference would remain and ports_freed would still be 0. */
  p_kestrin_ffi_kestrin_core_fn_free_yubikeysigner(signer, &st);
  CHECK(st.code == 0 && ports_freed == 1);

  /* ---- the unlock session's pin, state and cancel */
  LOAD(kestrin_ffi_kestrin_core_fn_constructor_yubikeysession_new);
  LOAD(kestrin_ffi_kestrin_core_fn_clone_yubikeysession);
  LOAD(kestrin_ffi_kestrin_core_fn_free_yubikeysession);
  LOAD(kestrin_ffi_kestrin_core_fn_method_yubikeysession_pin);
  LOAD(kestrin_ffi_kestrin_core_fn_method_yubikeysession_state);
  LOAD(kestrin_ffi_kestrin_core_fn_method_yubikeysession_cancel);
  void* session = p_kestrin_ffi_kestrin_core_fn_constructor_yubikeysession_new(&st);
  CHECK(st.code == 0 && session != NULL);
  p_kestrin_ffi_kestrin_core_fn_method_yubikeysession_pin(p_kestrin_ffi_kestrin_core_fn_clone_yubikeysession(session, &st),
                                                          bytes_buffer("123456", 6), &st);
  CHECK(st.code == 0);
  /* No unlock is running, so cancel has nothing to stop. It must still succeed, and the state read
     afterwards must be the idle one, with the early PIN making no difference either. */
  p_kestrin_ffi_kestrin_core_fn_method_yubikeysession_cancel(p_kestrin_ffi_kestrin_core_fn_clone_yubikeysession(session, &st), &st);
  CHECK(st.code == 0);
  KestrinBuffer state =
      p_kestrin_ffi_kestrin_core_fn_method_yubikeysession_state(p_kestrin_ffi_kestrin_core_fn_clone_yubikeysession(session, &st), &st);
  const uint8_t idle[4] = {0, 0, 0, 1};
  CHECK(st.code == 0 && buffer_is(state, idle, 4));
  drop(state);
  p_kestrin_ffi_kestrin_core_fn_free_yubikeysession(session, &st);

  /* ---- the shipped library carries no escrow */
  no_escrow_unlock();
  /* The first library is closed before the second is opened, so lib and the symbols looked up
     through it belong to one library at a time. */
  dlclose(lib);

  /* ---- the test copy gives the bytes its test-only export set */
  testing_copy(argv[2]);

  /* A failed CHECK is counted and the run goes on, so one run reports several failures and the
     exit code is settled here. */
  if (failures) fprintf(stderr, "%d failures\n", failures);
  return failures ? 1 : 0;
}
