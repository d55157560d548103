/* A shell may exit at any moment. For every family of exported calls that starts a library thread or reaches a
 * process-wide object of the library, one row of the table below: each round forks a child shell that loads the
 * library (dlopen and the generated headers only), starts the row's work (four threads of its own, 512 KiB stacks,
 * looping on the row's calls, or the row's library thread), and leaves 0-50 ms later: with exit(0) from main, by
 * returning from main, or with exit(0) from a thread of its own, in turn. The child must end with status 0, by no
 * signal, within 10 s; under the sanitizers that also means no report and no leak.
 *
 * Further rows take the shell orders that run library code after the library's own exit handlers: a handler the
 * shell registered before loading the library (an early atexit handler, or a C++ global's destructor) that releases
 * an object, calls in, or joins a shell thread still calling in; a shell that set OpenSSL up before loading the
 * library, so that OpenSSL's clean-up runs after the library's handlers (and a slow last handler of the shell after
 * it, while the library's calls go on: NIP-44, age, the streams, device calls on the agent's own threads, a TLS
 * socket and HTTPS requests to local peers); quick_exit right after a selection, and exit(0) from the listener that
 * is shown it, where the selection must be on disk afterwards; exit(0) from the device agent's kill switch as it
 * shows an answer or a withdrawal, which must be in the agent's state file afterwards.
 *
 * The 10 s count from the moment the child begins to leave: loading the library and starting the row's work (two
 * SSH sign-ins for the developer terminal) is no part of the exit, and a busy machine may stretch it; a child that has
 * not begun to leave 60 s after its start is reported as such.
 *
 *   exit_sweep_shell_test LIBRARY TESTING_LIBRARY API_SERVER_JS
 *
 * KESTRIN_EXIT_ROUNDS (default 30) sets the rounds per row, KESTRIN_EXIT_ROWS picks rows whose name holds it,
 * KESTRIN_EXIT_PARALLEL (default 4) how many children run at once; the rows' rounds run from one queue, so a row's
 * last children run beside the next row's first. */
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "kestrin_core.h"
#include "kestrin_testing.h"
#include "peer_server.h"
#include "shell_buffers.h"
#include "vesk_client_kit.h"

#include "shell_listeners.h" /* after the headers it builds on */

#include "shell_device_agent.h" /* after shell_listeners.h */

#define SHELL_THREADS 4
#define CHILD_LIMIT_MS 10000 /* from the moment the child begins to leave */
#define START_LIMIT_MS 60000 /* from the fork to that moment */

/* When each round's child began to leave (now_ms), 0 before: shared with the children. */
static long* leaving_at;
static int own_round_index;
static void begin_leaving(void) { __atomic_store_n(&leaving_at[own_round_index], now_ms(), __ATOMIC_SEQ_CST); }

static const char* shipped_library;
static const char* testing_library;
static char round_dir[512];

/* ---- what the rows' calls read, made once by the parent */

static char* screen_text; /* 256 KiB of an agent's terminal output, brand words and agenda links among it */
static size_t screen_len;
static char* page_html; /* a page of 64 KiB for the link preview */
static uint8_t* age_file; /* an age file of 64 KiB to the identity below, length-prefixed */
static size_t age_file_len;
static char age_identity[128];

static char* repeat_to(const char* piece, size_t size, size_t* len) {
  char* text = malloc(size + 1);
  size_t at = 0;
  const size_t n = strlen(piece);
  while (at + n <= size) {
    memcpy(text + at, piece, n);
    at += n;
  }
  text[at] = 0;
  *len = at;
  return text;
}

static int make_texts(const char* dir) {
  screen_text = repeat_to(
      "\xE2\x9D\xAF Plan mode on (shift+tab to cycle) **Bold words** and `code --flag` in ~/src/app/main.rs\n"
      "Error: the build failed; WARNING: VESK Kestrin, Pallwick and DunmereOS (y/n) \xE2\x9C\x93 done\n"
      "| name | value |\n|------|-------|\n# Heading\n- a bullet item\n1. a numbered item\n---\n"
      "See zizizirirav://agenda/item-42?at=1700000000000 and Note: the vesk corvane run is complete.\n",
      256 * 1024, &screen_len);
  size_t html_len = 0;
  page_html = repeat_to("<meta property=\"og:title\" content=\"A &#169; title\"/><title>Page</title>\n", 64 * 1024,
                        &html_len);
  char command[1200];
  snprintf(command, sizeof command,
           "cd '%s' && age-keygen -o key.txt 2>/dev/null && head -c 65536 /dev/urandom > plain.bin && "
           "age -r \"$(age-keygen -y key.txt)\" -o file.age plain.bin",
           dir);
  if (system(command) != 0) return 0;
  char path[600];
  snprintf(path, sizeof path, "%s/key.txt", dir);
  FILE* f = fopen(path, "r");
  char line[256];
  while (f && fgets(line, sizeof line, f)) {
    if (strncmp(line, "AGE-SECRET-KEY-", 15) == 0) snprintf(age_identity, sizeof age_identity, "%.*s",
                                                            (int)strcspn(line, "\n"), line);
  }
  if (f) fclose(f);
  snprintf(path, sizeof path, "%s/file.age", dir);
  f = fopen(path, "rb");
  if (!f) return 0;
  age_file = malloc(4 + 200000);
  const size_t n = fread(age_file + 4, 1, 200000, f);
  fclose(f);
  for (int i = 0; i < 4; ++i) age_file[i] = (uint8_t)(n >> (8 * (3 - i)));
  age_file_len = 4 + n;
  return age_identity[0] != 0 && n > 65536;
}

/* ---- the shell's callback objects: every handle is a plain number, nothing to free */

/* The listeners' slots count nothing here. */
static void heard(uint64_t handle) { (void)handle; }

static void register_token_source(void) {
  LOAD(kestrin_ffi_vesk_client_kit_fn_init_callback_tokensource);
  static const KestrinCallbackTable_vesk_client_kit_TokenSource tokens = {token_slot, free_nothing};
  p_kestrin_ffi_vesk_client_kit_fn_init_callback_tokensource(&tokens);
}

/* The current instance: every base on the scripted server. */
static void select_instance(void) {
  LOAD(kestrin_ffi_kestrin_core_fn_func_instance_parse);
  LOAD(kestrin_ffi_kestrin_core_fn_func_instance_select);
  char text[512];
  snprintf(text, sizeof text, "{\"api\":\"%s\",\"installers_base\":\"%s\",\"dr_base\":\"%s\"}", base_url, base_url,
           base_url);
  KestrinCallStatus st = fresh();
  KestrinBuffer manifest = p_kestrin_ffi_kestrin_core_fn_func_instance_parse(text_buffer(text), &st);
  if (st.code != 0) _exit(40);
  p_kestrin_ffi_kestrin_core_fn_func_instance_select(manifest, &st);
  if (st.code != 0) _exit(41);
}

/* The library's objects the shell holds as it exits, as a shell keeps them in its state. */
static void* held[4];

/* ---- shell threads that loop on a row's calls */

typedef void (*Call)(int thread);

static void* loop_on(void* arg) {
  const Call call = *(Call*)((void**)arg)[0];
  const int thread = (int)(intptr_t)((void**)arg)[1];
  for (;;) call(thread);
  return NULL;
}

static void start_shell_threads(Call call) {
  static Call calls[SHELL_THREADS];
  static void* args[SHELL_THREADS][2];
  for (int i = 0; i < SHELL_THREADS; ++i) {
    calls[i] = call;
    args[i][0] = &calls[i];
    args[i][1] = (void*)(intptr_t)i;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 512 * 1024);
    pthread_t t;
    if (pthread_create(&t, &attr, loop_on, args[i]) != 0) _exit(42);
    pthread_attr_destroy(&attr);
  }
}

/* The result of a call, and its error if it had one, handed back. */
static void done(KestrinBuffer result, KestrinCallStatus* st) {
  drop(result);
  if (st->code != 0) drop(st->error_buffer);
  *st = fresh();
}

/* ---- the rows */

static KestrinBuffer (*render)(KestrinBuffer, KestrinBuffer, KestrinCallStatus*);
static void render_call(int thread) {
  (void)thread;
  KestrinCallStatus st = fresh();
  done(render(bytes_buffer(screen_text, screen_len), bytes_buffer("\0", 1), &st), &st);
}
static void render_row(void) {
  *(void**)&render = load_symbol("kestrin_ffi_kestrin_core_fn_func_terminal_render");
  start_shell_threads(render_call);
}

static KestrinBuffer (*text_call)(KestrinBuffer, KestrinCallStatus*);
static void text_loop(int thread) {
  (void)thread;
  KestrinCallStatus st = fresh();
  done(text_call(bytes_buffer(screen_text, screen_len), &st), &st);
}
static void wordmarks_row(void) {
  *(void**)&text_call = load_symbol("kestrin_ffi_vesk_client_kit_fn_func_wordmark_hits");
  start_shell_threads(text_loop);
}
static void agenda_row(void) {
  *(void**)&text_call = load_symbol("kestrin_ffi_kestrin_core_fn_func_agenda_links");
  start_shell_threads(text_loop);
}

/* Markdown, the link preview's two calls and the runbook's generated line, a thread each. */
static KestrinBuffer (*markdown)(KestrinBuffer, KestrinCallStatus*);
static KestrinBuffer (*preview)(KestrinBuffer, KestrinBuffer, KestrinCallStatus*);
static int8_t (*previewable)(KestrinBuffer, KestrinCallStatus*);
static KestrinBuffer (*generated_of)(KestrinBuffer, KestrinCallStatus*);
static void mixed_text_call(int thread) {
  KestrinCallStatus st = fresh();
  switch (thread % 4) {
    case 0:
      done(markdown(bytes_buffer(screen_text, 64 * 1024), &st), &st);
      break;
    case 1:
      done(preview(text_buffer("https://example.com/a/page"), text_buffer(page_html), &st), &st);
      break;
    case 2:
      previewable(text_buffer("https://example.com/a/page"), &st);
      previewable(text_buffer("http://10.0.0.1/"), &st);
      done((KestrinBuffer){0, 0, NULL}, &st);
      break;
    default:
      done(generated_of(text_buffer("Generated 2026-12-15 10:00 UTC from the box.\nThe rest of the runbook.\n"), &st),
           &st);
  }
}
static void mixed_text_row(void) {
  *(void**)&markdown = load_symbol("kestrin_ffi_vesk_client_kit_fn_func_markdown_blocks");
  *(void**)&preview = load_symbol("kestrin_ffi_kestrin_core_fn_func_link_preview_parse");
  *(void**)&previewable = load_symbol("kestrin_ffi_kestrin_core_fn_func_link_previewable");
  *(void**)&generated_of = load_symbol("kestrin_ffi_kestrin_core_fn_func_runbook_generated_of");
  start_shell_threads(mixed_text_call);
}

/* The installer offer: a volume offered, a tick, the copy started on its own thread. */
static void volumes_slot(uint64_t handle, KestrinBuffer* result, KestrinCallStatus* status) {
  (void)handle, (void)status;
  char mount[600];
  snprintf(mount, sizeof mount, "%s/volume", round_dir);
  Bytes b = {{0}, 0};
  put_be(&b, 1, 4);
  put_str(&b, "0A1B-2C3D");
  put_str(&b, "USB DISK");
  put_str(&b, mount);
  put_be(&b, 1, 1);
  put_be(&b, (uint64_t)-1, 8);
  *result = MAKE(b);
}
static void get_string_slot(uint64_t handle, KestrinBuffer key, KestrinBuffer* result, KestrinCallStatus* status) {
  (void)handle, (void)status;
  drop(key);
  *result = bytes_buffer("\0", 1);
}
static void installer_row(void) {
  LOAD(kestrin_ffi_kestrin_core_fn_init_callback_installerhost);
  LOAD(kestrin_ffi_kestrin_core_fn_init_callback_offernotify);
  LOAD(kestrin_ffi_kestrin_core_fn_init_callback_keyvaluestore);
  LOAD(kestrin_ffi_kestrin_core_fn_constructor_installerofferer_new);
  LOAD(kestrin_ffi_kestrin_core_fn_clone_installerofferer);
  LOAD(kestrin_ffi_kestrin_core_fn_method_installerofferer_tick);
  LOAD(kestrin_ffi_kestrin_core_fn_method_installerofferer_copy);
  static const KestrinCallbackTable_kestrin_core_InstallerHost host = {volumes_slot, free_nothing};
  static const KestrinCallbackTable_kestrin_core_OfferNotify notify = {two_buffers, free_nothing};
  static const KestrinCallbackTable_kestrin_core_KeyValueStore prefs = {get_string_slot, two_buffers, free_nothing};
  p_kestrin_ffi_kestrin_core_fn_init_callback_installerhost(&host);
  p_kestrin_ffi_kestrin_core_fn_init_callback_offernotify(&notify);
  p_kestrin_ffi_kestrin_core_fn_init_callback_keyvaluestore(&prefs);
  select_instance();
  char path[600];
  snprintf(path, sizeof path, "%s/volume", round_dir);
  if (mkdir(path, 0700) != 0) _exit(43);
  snprintf(path, sizeof path, "%s/storage", round_dir);
  Bytes with_notify = {{0}, 0};
  put_be(&with_notify, 1, 1);
  put_be(&with_notify, 3, 8);
  KestrinCallStatus st = fresh();
  void* offerer = held[0] =
      p_kestrin_ffi_kestrin_core_fn_constructor_installerofferer_new(1, 2, text_buffer(path), MAKE(with_notify), &st);
  if (st.code != 0 || !offerer) _exit(44);
  p_kestrin_ffi_kestrin_core_fn_method_installerofferer_tick(
      p_kestrin_ffi_kestrin_core_fn_clone_installerofferer(offerer, &st), &st);
  p_kestrin_ffi_kestrin_core_fn_method_installerofferer_copy(
      p_kestrin_ffi_kestrin_core_fn_clone_installerofferer(offerer, &st), &st);
  if (st.code != 0) _exit(45);
}

/* Runs last of the exit handlers (registered before the library is loaded) and takes 300 ms, while the copy goes on. */
static void slow_last_handler(void) { sleep_ms(300); }

/* The restore image's one download object, refreshed by every thread against the scripted feed. */
static void* (*download_shared)(KestrinCallStatus*);
static KestrinBuffer (*download_run)(void*, KestrinBuffer, KestrinBuffer, KestrinBuffer, KestrinBuffer,
                                     KestrinCallStatus*);
static void restore_call(int thread) {
  (void)thread;
  char storage[600];
  snprintf(storage, sizeof storage, "%s/restore", round_dir);
  static const uint8_t amd64[] = {0, 0, 0, 1};
  KestrinCallStatus st = fresh();
  void* download = download_shared(&st);
  done(download_run(download, text_buffer(storage), bytes_buffer("\0", 1), bytes_buffer(amd64, 4),
                    bytes_buffer("\0", 1), &st),
       &st);
}
static void restore_row(void) {
  *(void**)&download_shared = load_symbol("kestrin_ffi_kestrin_core_fn_constructor_restoreimagedownload_shared");
  *(void**)&download_run = load_symbol("kestrin_ffi_kestrin_core_fn_method_restoreimagedownload_run");
  select_instance();
  start_shell_threads(restore_call);
}

/* The developer terminal on the tests' two sshd: opened, then stopped, released, or neither, in turn; either at
 * once, while it connects (the gateway's key exchange and sign-in, then the machine's through the pump), or once
 * it is open with a paste of 8 MiB in flight. */
static volatile int terminal_open;
static void on_open_slot(uint64_t handle, void* result, KestrinCallStatus* status) {
  (void)handle, (void)result, (void)status;
  __atomic_store_n(&terminal_open, 1, __ATOMIC_SEQ_CST);
}
static void on_closed_slot(uint64_t handle, KestrinBuffer error, void* result, KestrinCallStatus* status) {
  (void)handle, (void)result, (void)status;
  drop(error);
  __atomic_store_n(&terminal_open, 2, __ATOMIC_SEQ_CST);
}
/* How a round with an object of the library ends it before leaving: 0 stop, 1 release, 2 neither. */
static int ending;
static void end_terminal(void* terminal) {
  LOAD(kestrin_ffi_kestrin_core_fn_method_devterminal_stop);
  LOAD(kestrin_ffi_kestrin_core_fn_free_devterminal);
  KestrinCallStatus st = fresh();
  if (ending == 0) p_kestrin_ffi_kestrin_core_fn_method_devterminal_stop(terminal, &st);
  if (ending == 1) {
    held[0] = NULL;
    p_kestrin_ffi_kestrin_core_fn_free_devterminal(terminal, &st);
  }
}
static void* open_terminal(void) {
  LOAD(kestrin_ffi_kestrin_core_fn_init_callback_devterminallistener);
  LOAD(kestrin_ffi_kestrin_core_fn_constructor_vtpane_new);
  LOAD(kestrin_ffi_kestrin_core_fn_func_probe_dev_terminal_open);
  static const KestrinCallbackTable_kestrin_core_DevTerminalListener listener = {on_open_slot, no_args,
                                                                                 on_closed_slot, free_nothing};
  p_kestrin_ffi_kestrin_core_fn_init_callback_devterminallistener(&listener);
  KestrinCallStatus st = fresh();
  void* pane = p_kestrin_ffi_kestrin_core_fn_constructor_vtpane_new(80, 24, &st);
  void* terminal = held[0] = p_kestrin_ffi_kestrin_core_fn_func_probe_dev_terminal_open(pane, 1, &st);
  if (st.code != 0 || !terminal) _exit(46);
  return terminal;
}
/* The exit falls anywhere in the connection's first 300 ms or so: both key exchanges and sign-ins among them. */
static void terminal_connecting_row(void) {
  void* terminal = open_terminal();
  sleep_ms(rand() % 250);
  end_terminal(terminal);
}
static void terminal_row(void) {
  LOAD(kestrin_ffi_kestrin_core_fn_clone_devterminal);
  LOAD(kestrin_ffi_kestrin_core_fn_method_devterminal_input);
  void* terminal = open_terminal();
  KestrinCallStatus st = fresh();
  for (int waited = 0; waited < 45000 && __atomic_load_n(&terminal_open, __ATOMIC_SEQ_CST) == 0; waited += 5) {
    sleep_ms(5);
  }
  if (__atomic_load_n(&terminal_open, __ATOMIC_SEQ_CST) != 1) _exit(47);
  const size_t paste = 8u << 20;
  uint8_t* bytes = malloc(4 + paste);
  bytes[0] = (uint8_t)(paste >> 24), bytes[1] = (uint8_t)(paste >> 16), bytes[2] = (uint8_t)(paste >> 8),
  bytes[3] = (uint8_t)paste;
  for (size_t i = 0; i < paste; ++i) bytes[4 + i] = (i % 64 == 63) ? '\n' : (i % 64 == 0 ? ':' : 'x');
  p_kestrin_ffi_kestrin_core_fn_method_devterminal_input(p_kestrin_ffi_kestrin_core_fn_clone_devterminal(terminal, &st),
                                                         bytes_buffer(bytes, 4 + paste), &st);
  free(bytes);
  end_terminal(terminal);
}

/* The action that selects claude1, which the store writes to its preferences. */
static KestrinBuffer select_claude1(void) {
  Bytes select = {{0}, 0};
  put_be(&select, 1, 4); /* Select */
  put_be(&select, 1, 1);
  put_str(&select, "claude1");
  put_be(&select, 0, 1); /* write_focus */
  return MAKE(select);
}

/* The session store: live against the scripted server, a selection written to the preferences. */
static void store_row(void) {
  LOAD(kestrin_ffi_kestrin_core_fn_constructor_kestrinstore_new);
  LOAD(kestrin_ffi_kestrin_core_fn_clone_kestrinstore);
  LOAD(kestrin_ffi_kestrin_core_fn_free_kestrinstore);
  LOAD(kestrin_ffi_kestrin_core_fn_method_kestrinstore_start);
  LOAD(kestrin_ffi_kestrin_core_fn_method_kestrinstore_dispatch);
  register_token_source();
  char files[600];
  snprintf(files, sizeof files, "%s/files", round_dir);
  if (mkdir(files, 0700) != 0) _exit(54);
  KestrinCallStatus st = fresh();
  void* store = held[0] = p_kestrin_ffi_kestrin_core_fn_constructor_kestrinstore_new(
      text_buffer(base_url), text_buffer(files), 1, &st);
  if (st.code != 0 || !store) _exit(48);
  p_kestrin_ffi_kestrin_core_fn_method_kestrinstore_start(p_kestrin_ffi_kestrin_core_fn_clone_kestrinstore(store, &st),
                                                          &st);
  p_kestrin_ffi_kestrin_core_fn_method_kestrinstore_dispatch(p_kestrin_ffi_kestrin_core_fn_clone_kestrinstore(store, &st),
                                                             select_claude1(), &st);
  if (st.code != 0) _exit(49);
  if (ending == 1) {
    held[0] = NULL;
    p_kestrin_ffi_kestrin_core_fn_free_kestrinstore(store, &st);
  }
}

/* The live streams on the scripted server: the state socket, the chat event stream and the push stream. */
static void streams_row(void) {
  LOAD(kestrin_ffi_kestrin_core_fn_constructor_kestrinapi_create);
  LOAD(kestrin_ffi_kestrin_core_fn_clone_kestrinapi);
  LOAD(kestrin_ffi_kestrin_core_fn_init_callback_statelistener);
  LOAD(kestrin_ffi_kestrin_core_fn_init_callback_chatlistener);
  LOAD(kestrin_ffi_kestrin_core_fn_init_callback_pushlivelistener);
  LOAD(kestrin_ffi_kestrin_core_fn_constructor_statestream_start);
  LOAD(kestrin_ffi_kestrin_core_fn_constructor_chatstream_start);
  LOAD(kestrin_ffi_kestrin_core_fn_constructor_pushlive_start);
  register_token_source();
  static const KestrinCallbackTable_kestrin_core_StateListener state = {one_buffer, no_args, free_nothing};
  static const KestrinCallbackTable_kestrin_core_ChatListener chat = {one_buffer, a_status, free_nothing};
  static const KestrinCallbackTable_kestrin_core_PushLiveListener push = {one_buffer, a_status, free_nothing};
  p_kestrin_ffi_kestrin_core_fn_init_callback_statelistener(&state);
  p_kestrin_ffi_kestrin_core_fn_init_callback_chatlistener(&chat);
  p_kestrin_ffi_kestrin_core_fn_init_callback_pushlivelistener(&push);
  KestrinCallStatus st = fresh();
  void* api = held[3] = p_kestrin_ffi_kestrin_core_fn_constructor_kestrinapi_create(text_buffer(base_url), 1, &st);
  if (st.code != 0 || !api) _exit(50);
#define API p_kestrin_ffi_kestrin_core_fn_clone_kestrinapi(api, &st)
  void** streams = held;
  streams[0] = p_kestrin_ffi_kestrin_core_fn_constructor_statestream_start(API, 2, &st);
  streams[1] = p_kestrin_ffi_kestrin_core_fn_constructor_chatstream_start(API, text_buffer("claude1"),
                                                                          bytes_buffer("\0", 1), bytes_buffer("\0", 1),
                                                                          3, 0, &st);
  streams[2] = p_kestrin_ffi_kestrin_core_fn_constructor_pushlive_start(API, 4, &st);
#undef API
  if (st.code != 0 || !streams[0] || !streams[1] || !streams[2]) _exit(51);
}

static KestrinBuffer (*age_decrypt)(KestrinBuffer, KestrinBuffer, KestrinCallStatus*);
static void age_call(int thread) {
  (void)thread;
  KestrinCallStatus st = fresh();
  done(age_decrypt(bytes_buffer(age_file, age_file_len), text_buffer(age_identity), &st), &st);
}
static void age_row(void) {
  *(void**)&age_decrypt = load_symbol("kestrin_ffi_vesk_client_kit_fn_func_age_decrypt");
  start_shell_threads(age_call);
}

static KestrinBuffer (*nip44_encrypt)(KestrinBuffer, KestrinBuffer, KestrinCallStatus*);
static KestrinBuffer (*nip44_decrypt)(KestrinBuffer, KestrinBuffer, KestrinCallStatus*);
static char conversation_key[65];
static void nip44_call(int thread) {
  (void)thread;
  KestrinCallStatus st = fresh();
  KestrinBuffer sealed = nip44_encrypt(bytes_buffer(screen_text, 32 * 1024), text_buffer(conversation_key), &st);
  if (st.code == 0) {
    done(nip44_decrypt(sealed, text_buffer(conversation_key), &st), &st);
  } else {
    done(sealed, &st);
  }
}
static void nip44_row(void) {
  LOAD(kestrin_ffi_vesk_client_kit_fn_func_nip44_conversation_key_hex);
  *(void**)&nip44_encrypt = load_symbol("kestrin_ffi_vesk_client_kit_fn_func_nip44_encrypt");
  *(void**)&nip44_decrypt = load_symbol("kestrin_ffi_vesk_client_kit_fn_func_nip44_decrypt");
  KestrinCallStatus st = fresh();
  KestrinBuffer key = p_kestrin_ffi_vesk_client_kit_fn_func_nip44_conversation_key_hex(
      text_buffer("0000000000000000000000000000000000000000000000000000000000000001"),
      text_buffer("c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5"), &st);
  if (st.code != 0 || key.length != 64) _exit(52);
  memcpy(conversation_key, key.data, 64);
  drop(key);
  start_shell_threads(nip44_call);
}

/* ---- device calls: the device agent on the shell's frame sink, each allowed call on a thread of its own */

static void* agent;
static char home_dir[600];
static char consent_id[128];
static void (*agent_on_frame)(void*, KestrinBuffer, KestrinCallStatus*);
static void* (*clone_agent)(void*, KestrinCallStatus*);

static void device_call(int thread) {
  static int next[SHELL_THREADS];
  char call_id[32], frame[1024];
  snprintf(call_id, sizeof call_id, "k%d-%d", thread, next[thread]++);
  search_call(frame, sizeof frame, call_id, consent_id, home_dir);
  KestrinCallStatus st = fresh();
  agent_on_frame(clone_agent(agent, &st), text_buffer(frame), &st);
  done((KestrinBuffer){0, 0, NULL}, &st);
  sleep_ms(1);
}

/* An agent offline on the shell's sink, with the given UI, and a search of its home folder allowed: "always", or
 * "for this task" (a consent the kill switch shows). */
static void device_agent_allowed(const KestrinCallbackTable_vesk_client_kit_DeviceAgentUi* ui, int for_task) {
  LOAD(kestrin_ffi_vesk_client_kit_fn_init_callback_deviceagentui);
  LOAD(kestrin_ffi_vesk_client_kit_fn_init_callback_framesink);
  LOAD(kestrin_ffi_vesk_client_kit_fn_constructor_devicekey_from_hex);
  LOAD(kestrin_ffi_vesk_client_kit_fn_constructor_deviceagent_new);
  LOAD(kestrin_ffi_vesk_client_kit_fn_method_deviceagent_attach_sink);
  LOAD(kestrin_ffi_vesk_client_kit_fn_method_deviceagent_answer);
  LOAD(kestrin_ffi_vesk_client_kit_fn_method_deviceagent_live_consents);
  *(void**)&agent_on_frame = load_symbol("kestrin_ffi_vesk_client_kit_fn_method_deviceagent_on_frame");
  *(void**)&clone_agent = load_symbol("kestrin_ffi_vesk_client_kit_fn_clone_deviceagent");
  static const KestrinCallbackTable_vesk_client_kit_FrameSink sink = {sink_send, free_nothing};
  p_kestrin_ffi_vesk_client_kit_fn_init_callback_deviceagentui(ui);
  register_device_platform();
  p_kestrin_ffi_vesk_client_kit_fn_init_callback_framesink(&sink);

  char path[700], state_dir[600];
  snprintf(home_dir, sizeof home_dir, "%s/home", round_dir);
  snprintf(state_dir, sizeof state_dir, "%s/state", round_dir);
  if (mkdir(home_dir, 0700) != 0) _exit(71);
  for (int i = 0; i < 8; ++i) {
    snprintf(path, sizeof path, "%s/a%d.txt", home_dir, i);
    FILE* f = fopen(path, "w");
    if (!f) _exit(71);
    fputs("alpha\n", f);
    fclose(f);
  }
  Bytes config = agent_config(home_dir, state_dir);
  KestrinCallStatus st = fresh();
  void* key = p_kestrin_ffi_vesk_client_kit_fn_constructor_devicekey_from_hex(text_buffer(kDeviceSecret), &st);
  agent = held[0] = p_kestrin_ffi_vesk_client_kit_fn_constructor_deviceagent_new(key, MAKE(config), 1, 2, &st);
  if (st.code != 0 || !agent) _exit(72);
  p_kestrin_ffi_vesk_client_kit_fn_method_deviceagent_attach_sink(clone_agent(agent, &st), 3, &st);

  char grant[1100];
  if (!signed_grant(grant, sizeof grant)) _exit(70);
  static char request[4096];
  consent_request(request, sizeof request, home_dir, grant);
  agent_on_frame(clone_agent(agent, &st), text_buffer(request), &st);
  const uint8_t choice[] = {0, 0, 0, for_task ? 2 : 3};
  p_kestrin_ffi_vesk_client_kit_fn_method_deviceagent_answer(clone_agent(agent, &st), text_buffer("r1"),
                                                              bytes_buffer(choice, 4), &st);
  if (st.code != 0) _exit(73);
  KestrinBuffer rows = p_kestrin_ffi_vesk_client_kit_fn_method_deviceagent_live_consents(clone_agent(agent, &st), &st);
  if (st.code != 0 || rows.length < 8 || rows.data[3] != 1 || !first_consent_id(rows, consent_id, sizeof consent_id)) {
    _exit(74);
  }
  drop(rows);
}

/* Then calls in a loop: each runs on a "vesk-device-call" thread, whose audit rows and result hash through OpenSSL. */
static void device_row(void) {
  static const KestrinCallbackTable_vesk_client_kit_DeviceAgentUi ui = {show_prompt_slot, one_buffer, a_flag, a_flag,
                                                                        a_flag, free_nothing};
  device_agent_allowed(&ui, 0);
  start_shell_threads(device_call);
}

/* The shell exits from inside the kill switch's call that shows the answer, or hides it after a withdrawal. */
static volatile int exit_on_kill_switch = -1;
static void kill_switch_exits(uint64_t handle, int8_t visible, void* result, KestrinCallStatus* status) {
  (void)handle, (void)result, (void)status;
  if (visible == exit_on_kill_switch) {
    begin_leaving();
    exit(0);
  }
}
static const KestrinCallbackTable_vesk_client_kit_DeviceAgentUi exiting_ui = {show_prompt_slot, one_buffer,
                                                                              kill_switch_exits, a_flag, a_flag,
                                                                              free_nothing};
static void device_answer_exit_row(void) {
  exit_on_kill_switch = 1;
  device_agent_allowed(&exiting_ui, 1);
  _exit(61); /* the kill switch never showed */
}
static void device_withdrawal_exit_row(void) {
  LOAD(kestrin_ffi_vesk_client_kit_fn_method_deviceagent_revoke);
  device_agent_allowed(&exiting_ui, 1);
  exit_on_kill_switch = 0;
  KestrinCallStatus st = fresh();
  p_kestrin_ffi_vesk_client_kit_fn_method_deviceagent_revoke(clone_agent(agent, &st), text_buffer(consent_id), &st);
  _exit(st.code != 0 ? 77 : 61); /* the kill switch never hid */
}

/* What the agent's state file holds, read by the parent once the child ended. */
static int state_file_holds(const char* dir, const char* text) {
  char path[700];
  snprintf(path, sizeof path, "%s/state/device-agent-state.json", dir);
  FILE* f = fopen(path, "r");
  if (!f) return 0;
  static char content[1 << 16];
  const size_t n = fread(content, 1, sizeof content - 1, f);
  fclose(f);
  content[n] = 0;
  return strstr(content, text) != NULL;
}
static int consent_kept(const char* dir) {
  return state_file_holds(dir, "\"scope\":\"task\"") && state_file_holds(dir, "\"revoked\":false");
}
static int withdrawal_kept(const char* dir) {
  return state_file_holds(dir, "\"scope\":\"task\"") && !state_file_holds(dir, "\"revoked\":false");
}

/* ---- a TLS socket and HTTPS requests to local peers with a certificate of the tests' own authority */

static char authority_pem[4096];
static int wss_port, https_port;
static void* tls_socket;
static void* https_client;

static void wss_url_slot(uint64_t handle, KestrinBuffer* result, KestrinCallStatus* status) {
  (void)handle, (void)status;
  char url[64];
  snprintf(url, sizeof url, "wss://127.0.0.1:%d/echo", wss_port);
  *result = text_buffer(url);
}
static volatile int tls_open;
static void tls_opened(uint64_t handle, void* result, KestrinCallStatus* status) {
  (void)handle, (void)result, (void)status;
  __atomic_store_n(&tls_open, 1, __ATOMIC_SEQ_CST);
}

static int8_t (*socket_send)(void*, KestrinBuffer, KestrinCallStatus*);
static void* (*clone_socket)(void*, KestrinCallStatus*);
static KestrinBuffer (*https_request)(void*, KestrinBuffer, KestrinBuffer, KestrinBuffer, KestrinBuffer, KestrinBuffer,
                                      KestrinCallStatus*);
static void* (*clone_https)(void*, KestrinCallStatus*);

/* Two threads send on the socket (the echo comes back on its own thread), two make requests. */
static void tls_call(int thread) {
  KestrinCallStatus st = fresh();
  if (thread < 2) {
    socket_send(clone_socket(tls_socket, &st), text_buffer("over tls, and back"), &st);
    done((KestrinBuffer){0, 0, NULL}, &st);
    sleep_ms(1);
    return;
  }
  done(https_request(clone_https(https_client, &st), text_buffer("GET"), text_buffer("/echo"), bytes_buffer("\0", 1),
                     bytes_buffer("\0", 1), bytes_buffer("\0", 1), &st),
       &st);
}

static void tls_row(void) {
  LOAD(kestrin_ffi_vesk_client_kit_fn_func_probe_trust_authority);
  LOAD(kestrin_ffi_vesk_client_kit_fn_init_callback_connecturl);
  LOAD(kestrin_ffi_vesk_client_kit_fn_init_callback_socketlistener);
  LOAD(kestrin_ffi_vesk_client_kit_fn_func_backoff_exponential_policy);
  LOAD(kestrin_ffi_vesk_client_kit_fn_constructor_reconnectingsocket_new);
  LOAD(kestrin_ffi_vesk_client_kit_fn_method_reconnectingsocket_start);
  LOAD(kestrin_ffi_vesk_client_kit_fn_constructor_authedhttp_new);
  *(void**)&socket_send = load_symbol("kestrin_ffi_vesk_client_kit_fn_method_reconnectingsocket_send");
  *(void**)&clone_socket = load_symbol("kestrin_ffi_vesk_client_kit_fn_clone_reconnectingsocket");
  *(void**)&https_request = load_symbol("kestrin_ffi_vesk_client_kit_fn_method_authedhttp_request");
  *(void**)&clone_https = load_symbol("kestrin_ffi_vesk_client_kit_fn_clone_authedhttp");
  register_token_source();
  static const KestrinCallbackTable_vesk_client_kit_ConnectUrl connect = {wss_url_slot, free_nothing};
  static const KestrinCallbackTable_vesk_client_kit_SocketListener listener = {tls_opened, one_buffer, one_buffer,
                                                                               no_args, a_code, free_nothing};
  p_kestrin_ffi_vesk_client_kit_fn_init_callback_connecturl(&connect);
  p_kestrin_ffi_vesk_client_kit_fn_init_callback_socketlistener(&listener);
  KestrinCallStatus st = fresh();
  p_kestrin_ffi_vesk_client_kit_fn_func_probe_trust_authority(text_buffer(authority_pem), &st);
  KestrinBuffer policy = p_kestrin_ffi_vesk_client_kit_fn_func_backoff_exponential_policy(&st);
  tls_socket = held[0] = p_kestrin_ffi_vesk_client_kit_fn_constructor_reconnectingsocket_new(5, policy, &st);
  if (st.code != 0 || !tls_socket) _exit(75);
  p_kestrin_ffi_vesk_client_kit_fn_method_reconnectingsocket_start(clone_socket(tls_socket, &st), 6, &st);
  char base[64];
  snprintf(base, sizeof base, "https://127.0.0.1:%d", https_port);
  https_client = held[1] = p_kestrin_ffi_vesk_client_kit_fn_constructor_authedhttp_new(
      text_buffer(base), 1, bytes_buffer("\0", 1), bytes_buffer("\0", 1), &st);
  if (st.code != 0 || !https_client) _exit(76);
  /* The exit comes while both carry traffic: once a first request came back and the socket is open. */
  KestrinBuffer first = https_request(clone_https(https_client, &st), text_buffer("GET"), text_buffer("/echo"),
                                      bytes_buffer("\0", 1), bytes_buffer("\0", 1), bytes_buffer("\0", 1), &st);
  if (st.code != 0) _exit(78);
  drop(first);
  for (int waited = 0; waited < 45000 && !__atomic_load_n(&tls_open, __ATOMIC_SEQ_CST); waited += 5) sleep_ms(5);
  if (!__atomic_load_n(&tls_open, __ATOMIC_SEQ_CST)) _exit(79);
  start_shell_threads(tls_call);
}

/* ---- rows whose work comes after the library's exit handlers */

/* An idle session store, released by the shell's early exit handler. */
static void* (*new_store)(KestrinBuffer, KestrinBuffer, uint64_t, KestrinCallStatus*);
static void* (*clone_store)(void*, KestrinCallStatus*);
static void (*free_store)(void*, KestrinCallStatus*);
static void (*store_dispatch)(void*, KestrinBuffer, KestrinCallStatus*);
static void* make_store(void) {
  *(void**)&new_store = load_symbol("kestrin_ffi_kestrin_core_fn_constructor_kestrinstore_new");
  *(void**)&clone_store = load_symbol("kestrin_ffi_kestrin_core_fn_clone_kestrinstore");
  *(void**)&free_store = load_symbol("kestrin_ffi_kestrin_core_fn_free_kestrinstore");
  *(void**)&store_dispatch = load_symbol("kestrin_ffi_kestrin_core_fn_method_kestrinstore_dispatch");
  register_token_source();
  char files[600];
  snprintf(files, sizeof files, "%s/files", round_dir);
  if (mkdir(files, 0700) != 0) _exit(54);
  KestrinCallStatus st = fresh();
  void* store = new_store(text_buffer(base_url), text_buffer(files), 1, &st);
  if (st.code != 0 || !store) _exit(48);
  return store;
}
static void idle_store_row(void) { held[0] = make_store(); }
static void release_store(void) {
  KestrinCallStatus st = fresh();
  free_store(held[0], &st);
  if (st.code != 0) _exit(62);
}

/* An API client (it holds the shell's token source), released the same way. */
static void (*free_api)(void*, KestrinCallStatus*);
static void api_client_row(void) {
  LOAD(kestrin_ffi_kestrin_core_fn_constructor_kestrinapi_create);
  *(void**)&free_api = load_symbol("kestrin_ffi_kestrin_core_fn_free_kestrinapi");
  register_token_source();
  KestrinCallStatus st = fresh();
  held[3] = p_kestrin_ffi_kestrin_core_fn_constructor_kestrinapi_create(text_buffer(base_url), 1, &st);
  if (st.code != 0 || !held[3]) _exit(50);
}
static void release_api_client(void) {
  KestrinCallStatus st = fresh();
  free_api(held[3], &st);
  if (st.code != 0) _exit(63);
}

/* The renderer, called once from the exit handler. */
static void render_ready_row(void) { *(void**)&render = load_symbol("kestrin_ffi_kestrin_core_fn_func_terminal_render"); }
static void render_once(void) {
  KestrinCallStatus st = fresh();
  done(render(bytes_buffer(screen_text, 64 * 1024), bytes_buffer("\0", 1), &st), &st);
}

/* The shell's UI thread renders every 2 ms until its exit handler stops and joins it. */
static volatile int ui_stop;
static pthread_t ui_thread;
static void* ui_loop(void* arg) {
  (void)arg;
  while (!__atomic_load_n(&ui_stop, __ATOMIC_SEQ_CST)) {
    render_once();
    sleep_ms(2);
  }
  return NULL;
}
static void ui_thread_row(void) {
  render_ready_row();
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 512 * 1024);
  if (pthread_create(&ui_thread, &attr, ui_loop, NULL) != 0) _exit(42);
  pthread_attr_destroy(&attr);
}
static void join_ui_thread(void) {
  __atomic_store_n(&ui_stop, 1, __ATOMIC_SEQ_CST);
  pthread_join(ui_thread, NULL);
}

/* A selection dispatched, and its caller goes on at once (quick_exit). */
static void select_row(void) {
  void* store = held[0] = make_store();
  KestrinCallStatus st = fresh();
  store_dispatch(clone_store(store, &st), select_claude1(), &st);
  if (st.code != 0) _exit(49);
}

/* A listener that exits as soon as a snapshot shows the selection. */
static void exit_on_selection(uint64_t handle, KestrinBuffer snapshot, void* result, KestrinCallStatus* status) {
  (void)handle, (void)result, (void)status;
  const int shown = snapshot.length >= 7 && memmem(snapshot.data, snapshot.length, "claude1", 7) != NULL;
  drop(snapshot);
  if (shown) {
    begin_leaving();
    exit(0);
  }
}
static void listener_row(void) {
  LOAD(kestrin_ffi_kestrin_core_fn_init_callback_kestrinlistener);
  LOAD(kestrin_ffi_kestrin_core_fn_method_kestrinstore_subscribe);
  static const KestrinCallbackTable_kestrin_core_KestrinListener listener = {exit_on_selection, free_nothing};
  p_kestrin_ffi_kestrin_core_fn_init_callback_kestrinlistener(&listener);
  void* store = held[0] = make_store();
  KestrinCallStatus st = fresh();
  p_kestrin_ffi_kestrin_core_fn_method_kestrinstore_subscribe(clone_store(store, &st), 7, &st);
  store_dispatch(clone_store(store, &st), select_claude1(), &st);
  _exit(st.code != 0 ? 49 : 61); /* the listener never exited */
}

/* Whether the selection is on disk, read by the parent once the child ended. */
static int selection_kept(const char* dir) {
  char path[700];
  snprintf(path, sizeof path, "%s/files/cache/pref-selected.txt", dir);
  FILE* f = fopen(path, "r");
  if (!f) return 0;
  char text[64] = {0};
  const size_t n = fread(text, 1, sizeof text - 1, f);
  fclose(f);
  return n >= 7 && strstr(text, "claude1") != NULL;
}

/* The shell's own use of OpenSSL before it loads the library, as its TLS, libcurl or Python's ssl would. */
static void shell_sets_up_openssl(void) {
  void* crypto = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_GLOBAL);
  if (!crypto) _exit(64);
  int (*init)(uint64_t, const void*) = NULL;
  int (*rand_bytes)(unsigned char*, int) = NULL;
  *(void**)&init = dlsym(crypto, "OPENSSL_init_crypto");
  *(void**)&rand_bytes = dlsym(crypto, "RAND_bytes");
  unsigned char bytes[16];
  if (!init || !rand_bytes || init(0, NULL) != 1 || rand_bytes(bytes, sizeof bytes) != 1) _exit(65);
}

/* How a shell registers its early exit handler: atexit in main, or a C++ global's destructor. */
extern void* __dso_handle;
int __cxa_atexit(void (*fn)(void*), void* arg, void* dso);
static void (*early_work)(void);
static void run_early_work(void) { early_work(); }
static void run_early_work_arg(void* arg) {
  (void)arg;
  early_work();
}

enum { EARLY_NONE, EARLY_ATEXIT, EARLY_GLOBAL };
enum { LEAVE_IN_TURN, LEAVE_QUICK_EXIT, LEAVE_FROM_ROW };

typedef struct {
  const char* name;
  void (*start)(void);
  int testing;             /* loads the test copy of the library */
  int slow_last_handler;   /* an exit handler of the shell that runs last and takes 300 ms */
  int early;               /* a handler the shell registered before loading the library ... */
  void (*early_work)(void); /* ... and what it does */
  int shell_openssl;       /* the shell used OpenSSL before loading the library */
  int leave;               /* the three ways in turn, quick_exit right after the start, or the row's own */
  int (*kept)(const char* dir); /* what must be on disk after the exit */
} Row;

static const Row rows[] = {
    {.name = "terminal render", .start = render_row},
    {.name = "word marks", .start = wordmarks_row},
    {.name = "agenda links", .start = agenda_row},
    {.name = "markdown, link preview, runbook line", .start = mixed_text_row},
    {.name = "installer copy", .start = installer_row},
    {.name = "installer copy, slow last exit handler", .start = installer_row, .slow_last_handler = 1},
    {.name = "restore image refresh", .start = restore_row},
    {.name = "developer terminal: stop, release or neither, paste in flight", .start = terminal_row, .testing = 1},
    {.name = "developer terminal: stop, release or neither, while connecting", .start = terminal_connecting_row,
     .testing = 1},
    {.name = "session store with a preference write", .start = store_row},
    {.name = "streams and sockets", .start = streams_row},
    {.name = "age decrypt", .start = age_row},
    {.name = "NIP-44 encrypt and decrypt", .start = nip44_row},
    {.name = "early atexit handler releases an idle store", .start = idle_store_row, .early = EARLY_ATEXIT,
     .early_work = release_store},
    {.name = "C++ global's destructor releases an idle store", .start = idle_store_row, .early = EARLY_GLOBAL,
     .early_work = release_store},
    {.name = "early atexit handler releases an API client", .start = api_client_row, .early = EARLY_ATEXIT,
     .early_work = release_api_client},
    {.name = "C++ global's destructor releases an API client", .start = api_client_row, .early = EARLY_GLOBAL,
     .early_work = release_api_client},
    {.name = "early atexit handler renders the terminal", .start = render_ready_row, .early = EARLY_ATEXIT,
     .early_work = render_once},
    {.name = "C++ global's destructor renders the terminal", .start = render_ready_row, .early = EARLY_GLOBAL,
     .early_work = render_once},
    {.name = "early atexit handler joins a UI thread rendering every 2 ms", .start = ui_thread_row,
     .early = EARLY_ATEXIT, .early_work = join_ui_thread},
    {.name = "shell's OpenSSL first: NIP-44", .start = nip44_row, .shell_openssl = 1},
    {.name = "shell's OpenSSL first, slow last exit handler: NIP-44", .start = nip44_row, .shell_openssl = 1,
     .slow_last_handler = 1},
    {.name = "shell's OpenSSL first: age decrypt", .start = age_row, .shell_openssl = 1},
    {.name = "shell's OpenSSL first, slow last exit handler: age decrypt", .start = age_row, .shell_openssl = 1,
     .slow_last_handler = 1},
    {.name = "shell's OpenSSL first, slow last exit handler: streams and sockets", .start = streams_row,
     .shell_openssl = 1, .slow_last_handler = 1},
    {.name = "shell's OpenSSL first: device calls", .start = device_row, .shell_openssl = 1},
    {.name = "shell's OpenSSL first, slow last exit handler: device calls", .start = device_row, .shell_openssl = 1,
     .slow_last_handler = 1},
    {.name = "exit(0) from the kill switch shown an answer", .start = device_answer_exit_row,
     .leave = LEAVE_FROM_ROW, .kept = consent_kept},
    {.name = "exit(0) from the kill switch hidden by a withdrawal", .start = device_withdrawal_exit_row,
     .leave = LEAVE_FROM_ROW, .kept = withdrawal_kept},
    {.name = "shell's OpenSSL first: TLS socket and HTTPS requests", .start = tls_row, .testing = 1,
     .shell_openssl = 1},
    {.name = "shell's OpenSSL first, slow last exit handler: TLS socket and HTTPS requests", .start = tls_row,
     .testing = 1, .shell_openssl = 1, .slow_last_handler = 1},
    {.name = "quick_exit right after a selection", .start = select_row, .leave = LEAVE_QUICK_EXIT,
     .kept = selection_kept},
    {.name = "exit(0) from the listener shown the selection", .start = listener_row, .leave = LEAVE_FROM_ROW,
     .kept = selection_kept},
};
#define ROWS (sizeof rows / sizeof rows[0])

/* ---- one child: the row started, then the exit in one of three ways after the delay */

static int exit_delay_ms;
static void* exit_later(void* arg) {
  (void)arg;
  sleep_ms(exit_delay_ms);
  begin_leaving();
  exit(0);
}

/* What main returns in the child: 0 when it leaves by returning. */
static int child(const Row* row, int round, unsigned delay_ms) {
  setenv("TMPDIR", round_dir, 1);
  if (row->slow_last_handler) atexit(slow_last_handler);
  if (row->shell_openssl) shell_sets_up_openssl();
  early_work = row->early_work;
  if (row->early == EARLY_ATEXIT) atexit(run_early_work);
  if (row->early == EARLY_GLOBAL) __cxa_atexit(run_early_work_arg, NULL, &__dso_handle);
  open_library(row->testing ? testing_library : shipped_library);
  ending = (round / 3) % 3;
  row->start();
  if (row->leave == LEAVE_QUICK_EXIT) {
    begin_leaving();
    quick_exit(0);
  }
  exit_delay_ms = (int)delay_ms;
  switch (round % 3) {
    case 0:
      sleep_ms(exit_delay_ms);
      begin_leaving();
      exit(0);
    case 1:
      sleep_ms(exit_delay_ms);
      begin_leaving();
      return 0;
    default: {
      pthread_t t;
      if (pthread_create(&t, NULL, exit_later, NULL) != 0) _exit(53);
      for (;;) pause();
    }
  }
}

/* ---- the parent */

typedef struct {
  pid_t pid;
  int row, round, index; /* index: of the round among all, into leaving_at */
  unsigned delay_ms;
  struct timespec started;
  char dir[512];
} Running;

/* A row's rounds as they end: how many, how many failed, and when its first began. */
typedef struct {
  int ended, failed;
  struct timespec started;
} Tally;

static long ms_since(const struct timespec* t) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - t->tv_sec) * 1000 + (now.tv_nsec - t->tv_nsec) / 1000000;
}

static int remove_entry(const char* path, const struct stat* st, int flag, struct FTW* ftw) {
  (void)st, (void)flag, (void)ftw;
  remove(path);
  return 0;
}
static void remove_tree(const char* dir) { nftw(dir, remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

static const char* const exit_ways[] = {"exit(0) from main", "return from main", "exit(0) from a shell thread"};

/* Whether the child ended well; tells how it did not. */
static int judge(const Running* r, int status, int hung) {
  const Row* row = &rows[r->row];
  const int clean = !hung && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (clean && (!row->kept || row->kept(r->dir))) return 1;
  fprintf(stderr, "%s, round %d (%s after %u ms): ", row->name, r->round,
          row->leave == LEAVE_IN_TURN ? exit_ways[r->round % 3] : "its own exit", r->delay_ms);
  if (clean) {
    fprintf(stderr, "what the store accepted is not on disk\n");
  } else if (hung && __atomic_load_n(&leaving_at[r->index], __ATOMIC_SEQ_CST) == 0) {
    fprintf(stderr, "had not begun to leave %d ms after its start\n", START_LIMIT_MS);
  } else if (hung) {
    fprintf(stderr, "still running %d ms after it began to leave\n", CHILD_LIMIT_MS);
  } else if (WIFSIGNALED(status)) {
    fprintf(stderr, "ended by signal %d (%s)\n", WTERMSIG(status), strsignal(WTERMSIG(status)));
  } else {
    fprintf(stderr, "exit status %d\n", WEXITSTATUS(status));
  }
  return 0;
}

/* The scripted server's feeds: the installers, the restore image's pointer, the streams. Each answer takes a
 * little while, so that calls are under way inside libcurl as the shells exit. */
static const char kFooSha256[] = "b5bb9d8014a0f9b1d61e21e796d78dccdf1352f23cd32812f4850b878ae4944c"; /* "foo\n" */
static int script_server(void) {
  char text[2048];
  int ok = 1;
  snprintf(text, sizeof text,
           "[{\"body\":\"<rss><enclosure url=\\\"%s/vesk-kestrin-mac/vesk-kestrin-mac-2.dmg\\\" "
           "vesk:sha256=\\\"%s\\\" length=\\\"4\\\"/></rss>\",\"delay_ms\":5}]",
           base_url, kFooSha256);
  ok &= peer_script("GET", "/vesk-kestrin-mac/appcast.xml", text);
  snprintf(text, sizeof text,
           "[{\"body\":\"{\\\"packages\\\":{\\\"net.vesk.kestrin.native\\\":{\\\"versions\\\":[{\\\"manifest\\\":"
           "{\\\"versionCode\\\":5},\\\"file\\\":{\\\"name\\\":\\\"/vesk-kestrin-native-5.apk\\\",\\\"sha256\\\":"
           "\\\"%s\\\"}}]}}}\",\"delay_ms\":5}]",
           kFooSha256);
  ok &= peer_script("GET", "/vesk-kestrin-native/index-v2.json", text);
  ok &= peer_script("GET", "/vesk-kestrin-mac/vesk-kestrin-mac-2.dmg", "[{\"body\":\"foo\\n\",\"delay_ms\":20}]");
  ok &= peer_script("GET", "/vesk-kestrin-native/vesk-kestrin-native-5.apk", "[{\"body\":\"foo\\n\",\"delay_ms\":20}]");
  ok &= peer_script("GET", "/restore-image/current.json", "[{\"body\":\"{}\",\"delay_ms\":10}]");
  ok &= peer_script("GET", "/restore-image/current.json.sig", "[{\"body\":\"AAAA\",\"delay_ms\":10}]");
  ok &= peer_script("GET", "/api/native-push/live",
                    "[{\"status\":200,\"headers\":[[\"content-type\",\"text/event-stream\"]],"
                    "\"body\":\"event: wake\\ndata: {\\\"type\\\":\\\"gate\\\",\\\"m\\\":\\\"ab12\\\"}\\n\\n\","
                    "\"delay_ms\":10}]");
  ok &= peer_script("GET", "/api/session-chat-stream",
                    "[{\"status\":200,\"headers\":[[\"content-type\",\"text/event-stream\"]],"
                    "\"body\":\": hello\\n\\n\",\"delay_ms\":10}]");
  ok &= peer_script("*", "/api/sessions", "[{\"body\":\"[]\",\"delay_ms\":10}]");
  return ok;
}

/* A peer of tests/peers started through the shell, which hands back its first line (where it tells its port) and
 * drops the rest of its output; it serves until its standard input closes. Its port, or 0. */
static int tls_peer_stdin[2] = {-1, -1};
static pid_t tls_peer_pid[2];
static int start_line_peer(int which, const char* command) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return 0;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[1]);
    close(out[0]);
    char line[2048];
    snprintf(line, sizeof line, "%s 2>/dev/null | { head -n 1; cat >/dev/null; }", command);
    execl("/bin/sh", "sh", "-c", line, (char*)NULL);
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  tls_peer_stdin[which] = in[1];
  tls_peer_pid[which] = pid;
  char first[256] = {0};
  size_t n = 0;
  while (n + 1 < sizeof first && read(out[0], first + n, 1) == 1 && first[n] != '\n') ++n;
  close(out[0]);
  const char* at = strstr(first, "\"port\":");
  return at ? atoi(at + 7) : atoi(first);
}
static void stop_tls_peers(void) {
  for (int i = 0; i < 2; ++i) {
    if (tls_peer_stdin[i] < 0) continue;
    close(tls_peer_stdin[i]);
    waitpid(tls_peer_pid[i], NULL, 0);
  }
}

/* An authority of the tests' own and a certificate for 127.0.0.1 it issued; the web-socket echo and the HTTPS peer
 * serve with it. */
static int start_tls_peers(const char* dir, const char* peers) {
  char command[2048];
  snprintf(command, sizeof command,
           "cd '%s' && printf 'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' > peer.ext && "
           "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=exit-sweep-ca "
           "-keyout ca.key -out ca.crt 2>/dev/null && "
           "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 -keyout peer.key "
           "-out peer.csr 2>/dev/null && "
           "openssl x509 -req -days 2 -in peer.csr -CA ca.crt -CAkey ca.key -CAcreateserial -extfile peer.ext "
           "-out peer.crt 2>/dev/null",
           dir);
  if (system(command) != 0) return 0;
  char path[600];
  snprintf(path, sizeof path, "%s/ca.crt", dir);
  FILE* f = fopen(path, "r");
  if (!f) return 0;
  const size_t n = fread(authority_pem, 1, sizeof authority_pem - 1, f);
  fclose(f);
  authority_pem[n] = 0;
  snprintf(command, sizeof command, "node '%s/ws_server.js' --tls '%s/peer.crt' '%s/peer.key'", peers, dir, dir);
  wss_port = start_line_peer(0, command);
  snprintf(command, sizeof command, "python3 '%s/http_peer.py' --tls '%s/peer.crt' '%s/peer.key'", peers, dir, dir);
  https_port = start_line_peer(1, command);
  return n > 0 && wss_port > 0 && https_port > 0;
}

static int env_int(const char* name, int fallback) {
  const char* v = getenv(name);
  return v && atoi(v) > 0 ? atoi(v) : fallback;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s libkestrin_core.so libkestrin_core_testing.so api_server.js\n", argv[0]);
    return 2;
  }
  shipped_library = argv[1];
  testing_library = argv[2];
  const int rounds = env_int("KESTRIN_EXIT_ROUNDS", 30);
  const int parallel = env_int("KESTRIN_EXIT_PARALLEL", 4);
  const char* only = getenv("KESTRIN_EXIT_ROWS");
  char top[] = "/tmp/kestrin-exit-sweep-XXXXXX";
  if (!mkdtemp(top)) return 1;
  if (!make_texts(top)) {
    fprintf(stderr, "could not make the age file with age and age-keygen\n");
    return 1;
  }
  if (peer_start(argv[3]) <= 0) {
    fprintf(stderr, "the API server did not start\n");
    return 1;
  }
  snprintf(base_url, sizeof base_url, "http://127.0.0.1:%d", peer_port);
  char peers[512];
  snprintf(peers, sizeof peers, "%s", argv[3]);
  if (strrchr(peers, '/')) *strrchr(peers, '/') = 0;
  if (!start_tls_peers(top, peers)) {
    fprintf(stderr, "the TLS peers did not start (openssl, node ws_server.js, python3 http_peer.py)\n");
    stop_tls_peers();
    peer_stop();
    return 1;
  }
  if (!script_server()) {
    fprintf(stderr, "the API server did not take its scripts\n");
    peer_stop();
    return 1;
  }
  srand((unsigned)time(NULL) ^ (unsigned)getpid());

  /* Every picked row's rounds in one queue, row after row, `parallel` children at a time: a row's last children run
   * beside the next row's first, so no slot waits for the slowest child of a row. */
  int picked[ROWS], n_picked = 0;
  for (size_t row = 0; row < ROWS; ++row) {
    if (!only || strstr(rows[row].name, only)) picked[n_picked++] = (int)row;
  }
  Tally tally[ROWS] = {{0}};
  Running running[64];
  int n_running = 0, next = 0, failed = 0;
  const int total = n_picked * rounds;
  leaving_at = mmap(NULL, sizeof(long) * (size_t)total, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (leaving_at == MAP_FAILED) return 1;
  while (next < total || n_running > 0) {
    while (next < total && n_running < parallel && n_running < 64) {
      Running* r = &running[n_running];
      r->row = picked[next / rounds];
      r->index = next;
      r->round = next++ % rounds;
      r->delay_ms = (unsigned)(rand() % 51);
      snprintf(r->dir, sizeof r->dir, "%s/%d-%d", top, r->row, r->round);
      if (mkdir(r->dir, 0700) != 0) return 1;
      clock_gettime(CLOCK_MONOTONIC, &r->started);
      if (r->round == 0) tally[r->row].started = r->started;
      fflush(NULL);
      const pid_t pid = fork();
      if (pid == 0) {
        snprintf(round_dir, sizeof round_dir, "%s", r->dir);
        own_round_index = r->index;
        return child(&rows[r->row], r->round, r->delay_ms);
      }
      if (pid < 0) return 1;
      r->pid = pid;
      ++n_running;
    }
    sleep_ms(2);
    for (int i = 0; i < n_running; ++i) {
      int status = 0;
      const pid_t ended = waitpid(running[i].pid, &status, WNOHANG);
      const long began_leaving = __atomic_load_n(&leaving_at[running[i].index], __ATOMIC_SEQ_CST);
      const int hung = ended == 0 && (began_leaving != 0 ? now_ms() - began_leaving > CHILD_LIMIT_MS
                                                         : ms_since(&running[i].started) > START_LIMIT_MS);
      if (ended == 0 && !hung) continue;
      if (hung) {
        kill(running[i].pid, SIGKILL);
        waitpid(running[i].pid, &status, 0);
      }
      Tally* t = &tally[running[i].row];
      if (!judge(&running[i], status, hung)) ++t->failed;
      remove_tree(running[i].dir);
      if (++t->ended == rounds) {
        fprintf(stderr, "%-64s %d rounds, %d failed, %ld ms\n", rows[running[i].row].name, rounds, t->failed,
                ms_since(&t->started));
        failed += t->failed;
      }
      running[i--] = running[--n_running];
    }
  }
  stop_tls_peers();
  peer_stop();
  remove_tree(top);
  fprintf(stderr, "%d of %d exits failed\n", failed, total);
  return failed ? 1 : 0;
}
