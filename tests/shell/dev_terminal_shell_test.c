/* The developer terminal seen from a shell: dlopen and the generated headers only. From the shipped library, a
 * machine without a certificate refuses to open a terminal ("no_certificate") and calls no listener slot; from its
 * test copy, whose test-only export hands the shell's own listener back as a handle, the three call-through exports
 * of DevTerminalListener; and a terminal whose gateway is no SSH server (it talks endlessly before a banner, drips a
 * line now and then, or says nothing), which ends with its sentence within the connecting limit (the test copy takes
 * a shorter one), or within a second of its stop. */
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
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
static int closed_seen[4]; /* set once on_closed has written what it heard */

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
  if (handle < 4) __atomic_store_n(&closed_seen[handle], 1, __ATOMIC_SEQ_CST);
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

/* ---- gateways that are no SSH server */

enum Talk { FLOOD, DRIP, SILENT };
typedef struct {
  enum Talk talk;
  int fd;
  uint16_t port;
  pthread_t thread;
} Talker;

/* One connection at a time, each for 30 s at most: lines as fast as they go, one every 300 ms, or none. */
static void* talk(void* arg) {
  Talker* t = arg;
  static const char line[] = "220 mail.example ESMTP ready for you and your friends\r\n";
  for (;;) {
    const int conn = accept(t->fd, NULL, NULL);
    if (conn < 0) return NULL;
    for (int waited = 0; waited < 30000;) {
      if (t->talk != SILENT && send(conn, line, sizeof line - 1, MSG_NOSIGNAL) < 0) break;
      const int wait_ms = t->talk == FLOOD ? 0 : t->talk == DRIP ? 300 : 50;
      struct pollfd p = {conn, POLLIN, 0};
      if (poll(&p, 1, wait_ms) > 0) {
        char sink[4096];
        if (recv(conn, sink, sizeof sink, 0) <= 0) break; /* the terminal went */
      }
      waited += wait_ms > 0 ? wait_ms : 1;
    }
    close(conn);
  }
}

static void talker_start(Talker* t, enum Talk how) {
  t->talk = how;
  t->fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(t->fd, (struct sockaddr*)&address, sizeof address);
  listen(t->fd, 4);
  getsockname(t->fd, (struct sockaddr*)&address, &length);
  t->port = ntohs(address.sin_port);
  pthread_create(&t->thread, NULL, talk, t);
}

static void talker_stop(Talker* t) {
  shutdown(t->fd, SHUT_RDWR);
  pthread_join(t->thread, NULL);
  close(t->fd);
}

static long now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

/* Waits for the listener's on_closed of `handle`; how long it took, or -1. */
static long closed_within(uint64_t handle, long since, long limit_ms) {
  while (now_ms() - since < limit_ms) {
    if (__atomic_load_n(&closed_seen[handle], __ATOMIC_SEQ_CST)) return now_ms() - since;
    sleep_ms(5);
  }
  return -1;
}

static const char kNoGateway[] = "No answer from your machine's gateway. Check the connection and try again.";

static void check_connecting(void) {
  LOAD(kestrin_ffi_kestrin_core_fn_constructor_vtpane_new);
  LOAD(kestrin_ffi_kestrin_core_fn_func_probe_dev_terminal_open_on);
  LOAD(kestrin_ffi_kestrin_core_fn_clone_devterminal);
  LOAD(kestrin_ffi_kestrin_core_fn_method_devterminal_stop);
  LOAD(kestrin_ffi_kestrin_core_fn_free_devterminal);
  Talker flood, drip, silent;
  talker_start(&flood, FLOOD);
  talker_start(&drip, DRIP);
  talker_start(&silent, SILENT);
  struct {
    const char* name;
    uint16_t port;
    uint32_t limit_ms; /* 0: the library's 40 s */
    int stop_after_ms; /* -1: not stopped */
    const char* closed; /* the sentence, or NULL for an end without one */
    long within_ms;
  } rows[] = {
      {"talks endlessly before a banner", flood.port, 0, -1, kNoGateway, 10000},
      {"drips a line now and then", drip.port, 1500, -1, kNoGateway, 1500 + 2000},
      {"says nothing", silent.port, 1500, -1, kNoGateway, 1500 + 2000},
      {"drips, stopped while connecting", drip.port, 0, 400, NULL, 1000 + 1000},
      {"says nothing, stopped while connecting", silent.port, 0, 400, NULL, 1000 + 1000},
  };
  for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
    heard[0] = 0;
    closed_seen[3] = 0;
    KestrinCallStatus st = fresh();
    void* pane = p_kestrin_ffi_kestrin_core_fn_constructor_vtpane_new(80, 24, &st);
    const uint64_t handle = 3;
    long began = now_ms();
    void* terminal =
        p_kestrin_ffi_kestrin_core_fn_func_probe_dev_terminal_open_on(pane, handle, rows[i].port, rows[i].limit_ms, &st);
    CHECK(st.code == 0 && terminal != NULL);
    if (rows[i].stop_after_ms >= 0) {
      sleep_ms(rows[i].stop_after_ms);
      began = now_ms();
      p_kestrin_ffi_kestrin_core_fn_method_devterminal_stop(p_kestrin_ffi_kestrin_core_fn_clone_devterminal(terminal, &st),
                                                             &st);
    }
    const long took = closed_within(handle, began, rows[i].within_ms);
    char want[256];
    snprintf(want, sizeof want, "closed3%s%s ", rows[i].closed ? ":" : "", rows[i].closed ? rows[i].closed : "");
    if (took < 0 || strcmp(heard, want) != 0) {
      fprintf(stderr, "%s: after %ld ms heard \"%s\", want \"%s\" within %ld ms\n", rows[i].name, took, heard, want,
              rows[i].within_ms);
      ++failures;
    }
    p_kestrin_ffi_kestrin_core_fn_free_devterminal(terminal, &st);
  }
  talker_stop(&flood);
  talker_stop(&drip);
  talker_stop(&silent);
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  check_no_certificate(argv[1]);
  check_call_throughs(argv[2]);
  check_connecting();
  if (failures) fprintf(stderr, "%d failure(s)\n", failures);
  if (heard[0]) fprintf(stderr, "heard: %s\n", heard);
  return failures ? 1 : 0;
}
