/* The developer terminal seen from a shell: dlopen and the generated headers only. From the shipped library, a
 * machine without a certificate refuses to open a terminal ("no_certificate") and calls no listener slot; from its
 * test copy, whose test-only export hands the shell's own listener back as a handle, the three call-through exports
 * of DevTerminalListener. */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "kestrin_core.h"
#include "kestrin_testing.h"
#include "shell_buffers.h"
#include "shell_support.h"
#include "vesk_client_kit.h"

/* Whether `text` appears in the buffer; the buffer is released. */
static int holds_text(KestrinBuffer b, const char* text) {
  const int found = buffer_holds(b, text);
  if (!found) fprintf(stderr, "buffer of %llu bytes: %.*s\n", (unsigned long long)b.length, (int)b.length, b.data);
  drop(b);
  return found;
}

/* What the shell's listener heard, one word a call, and how often each handle was freed. */
static char heard[512];
static int frees[4];

static void on_open(uint64_t handle, void* result, KestrinCallStatus* status) {
  (void)result, (void)status;
  snprintf(heard + strlen(heard), sizeof heard - strlen(heard), "open%llu ", (unsigned long long)handle);
}
static void on_changed(uint64_t handle, void* result, KestrinCallStatus* status) {
  (void)result, (void)status;
  snprintf(heard + strlen(heard), sizeof heard - strlen(heard), "changed%llu ", (unsigned long long)handle);
}
static void on_closed(uint64_t handle, KestrinBuffer error, void* result, KestrinCallStatus* status) {
  (void)result, (void)status;
  /* optional<string>: a flag byte, then the text's length and bytes */
  if (error.length == 0 || error.data[0] == 0) {
    snprintf(heard + strlen(heard), sizeof heard - strlen(heard), "closed%llu ", (unsigned long long)handle);
  } else {
    snprintf(heard + strlen(heard), sizeof heard - strlen(heard), "closed%llu:%.*s ", (unsigned long long)handle,
             (int)(error.length - 5), error.data + 5);
  }
  drop(error);
}
static void free_handle(uint64_t handle) {
  if (handle < 4) ++frees[handle];
}
static const KestrinCallbackTable_kestrin_core_DevTerminalListener listener_table = {on_open, on_changed, on_closed,
                                                                                      free_handle};

static void token_slot(uint64_t handle, KestrinBuffer* result, KestrinCallStatus* status) {
  (void)handle, (void)status;
  *result = text_buffer("tok");
}
static void free_token(uint64_t handle) { (void)handle; }

static void check_no_certificate(const char* path) {
  open_library(path);
  LOAD(kestrin_ffi_kestrin_core_fn_init_callback_devterminallistener);
  LOAD(kestrin_ffi_vesk_client_kit_fn_init_callback_tokensource);
  LOAD(kestrin_ffi_kestrin_core_fn_constructor_devmachine_new);
  LOAD(kestrin_ffi_kestrin_core_fn_clone_devmachine);
  LOAD(kestrin_ffi_kestrin_core_fn_free_devmachine);
  LOAD(kestrin_ffi_kestrin_core_fn_method_devmachine_open_terminal);
  LOAD(kestrin_ffi_kestrin_core_fn_constructor_vtpane_new);
  LOAD(kestrin_ffi_kestrin_core_fn_clone_vtpane);
  LOAD(kestrin_ffi_kestrin_core_fn_free_vtpane);
  static const KestrinCallbackTable_vesk_client_kit_TokenSource tokens = {token_slot, free_token};
  p_kestrin_ffi_vesk_client_kit_fn_init_callback_tokensource(&tokens);
  p_kestrin_ffi_kestrin_core_fn_init_callback_devterminallistener(&listener_table);

  KestrinCallStatus st = fresh();
  char dir[] = "/tmp/kestrin-dev-terminal-XXXXXX";
  if (!mkdtemp(dir)) exit(1);
  void* machine = p_kestrin_ffi_kestrin_core_fn_constructor_devmachine_new(
      text_buffer("http://127.0.0.1:1"), 7, text_buffer(dir), text_buffer("shell test"), &st);
  void* pane = p_kestrin_ffi_kestrin_core_fn_constructor_vtpane_new(80, 24, &st);
  CHECK(st.code == 0 && machine != NULL && pane != NULL);
  void* terminal = p_kestrin_ffi_kestrin_core_fn_method_devmachine_open_terminal(
      p_kestrin_ffi_kestrin_core_fn_clone_devmachine(machine, &st), p_kestrin_ffi_kestrin_core_fn_clone_vtpane(pane, &st),
      1, &st);
  CHECK(terminal == NULL);
  CHECK(st.code == 1);
  CHECK(holds_text(st.error_buffer, "no_certificate"));
  CHECK(heard[0] == 0);
  CHECK(frees[1] == 1); /* the listener went back to the shell unused */
  st = fresh();
  p_kestrin_ffi_kestrin_core_fn_free_vtpane(pane, &st);
  p_kestrin_ffi_kestrin_core_fn_free_devmachine(machine, &st);
  CHECK(st.code == 0);
  CHECK(rmdir(dir) == 0);
  dlclose(lib);
}

static void check_call_throughs(const char* path) {
  open_library(path);
  LOAD(kestrin_ffi_kestrin_core_fn_init_callback_devterminallistener);
  LOAD(kestrin_ffi_kestrin_core_fn_func_probe_handle_dev_terminal_listener);
  LOAD(kestrin_ffi_kestrin_core_fn_clone_devterminallistener);
  LOAD(kestrin_ffi_kestrin_core_fn_free_devterminallistener);
  LOAD(kestrin_ffi_kestrin_core_fn_method_devterminallistener_on_open);
  LOAD(kestrin_ffi_kestrin_core_fn_method_devterminallistener_on_changed);
  LOAD(kestrin_ffi_kestrin_core_fn_method_devterminallistener_on_closed);
  p_kestrin_ffi_kestrin_core_fn_init_callback_devterminallistener(&listener_table);

  KestrinCallStatus st = fresh();
  heard[0] = 0;
  void* listener = p_kestrin_ffi_kestrin_core_fn_func_probe_handle_dev_terminal_listener(2, &st);
  CHECK(st.code == 0 && listener != NULL);
#define LISTENER p_kestrin_ffi_kestrin_core_fn_clone_devterminallistener(listener, &st)
  p_kestrin_ffi_kestrin_core_fn_method_devterminallistener_on_open(LISTENER, &st);
  p_kestrin_ffi_kestrin_core_fn_method_devterminallistener_on_changed(LISTENER, &st);
  static const uint8_t none[] = {0};
  p_kestrin_ffi_kestrin_core_fn_method_devterminallistener_on_closed(LISTENER, bytes_buffer(none, 1), &st);
  static const uint8_t dropped[] = {1, 0, 0, 0, 7, 'd', 'r', 'o', 'p', 'p', 'e', 'd'};
  p_kestrin_ffi_kestrin_core_fn_method_devterminallistener_on_closed(LISTENER, bytes_buffer(dropped, sizeof dropped),
                                                                     &st);
  CHECK(st.code == 0);
#undef LISTENER
  CHECK(strcmp(heard, "open2 changed2 closed2 closed2:dropped ") == 0);
  CHECK(frees[2] == 0);
  p_kestrin_ffi_kestrin_core_fn_free_devterminallistener(listener, &st);
  CHECK(frees[2] == 1);
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  check_no_certificate(argv[1]);
  check_call_throughs(argv[2]);
  if (failures) fprintf(stderr, "%d failure(s)\n", failures);
  if (heard[0]) fprintf(stderr, "heard: %s\n", heard);
  return failures ? 1 : 0;
}
