/* A shell that selects a session and exits: the selection reaches the disk whether the shell released its store
 * first or not. The shell runs in a child process. Its first preference write is held up, as on a stalled disk,
 * by "pref-selected.txt" made a FIFO, and a newer selection waits behind it; the FIFO is let go only once the
 * shell is exiting (after a release, its 2 s wait is over by then).
 * Then a shell whose quit handler selects a session: registered before the library was loaded (with atexit, or as
 * a C++ global's destructor is, with __cxa_atexit), it runs after the library's own exit handlers, and what it
 * selects reaches the disk, whether it keeps or releases the store. */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kestrin_core.h"
#include "shell_buffers.h"
#include "store_actions.h"
#include "vesk_client_kit.h"

/* The child: a shell on `files` that selects claude1, whose write is held up, then claude7, tells `ready` it is
 * about to exit, and exits with or without releasing its store first. */
static void *store;
/* Loads the library and makes `store` on `files`, its server one that never answers; the child ends with status 3
 * when it cannot. */
static void open_store(const char* library, const char* files) {
  open_library(library);
  LOAD(kestrin_ffi_vesk_client_kit_fn_init_callback_tokensource);
  LOAD(kestrin_ffi_kestrin_core_fn_constructor_kestrinstore_new);
  static const KestrinCallbackTable_vesk_client_kit_TokenSource tokens = {token, no_free};
  p_kestrin_ffi_vesk_client_kit_fn_init_callback_tokensource(&tokens);
  KestrinCallStatus st = fresh();
  store = p_kestrin_ffi_kestrin_core_fn_constructor_kestrinstore_new(text_buffer("http://127.0.0.1:9"),
                                                                       text_buffer(files), 1, &st);
  if (st.code != 0 || !store) _exit(3);
}
static void shell(const char* library, const char* files, int release, int ready) {
  open_store(library, files);
  LOAD(kestrin_ffi_kestrin_core_fn_method_kestrinstore_dispatch);
  LOAD(kestrin_ffi_kestrin_core_fn_clone_kestrinstore);
  LOAD(kestrin_ffi_kestrin_core_fn_free_kestrinstore);
  KestrinCallStatus st = fresh();
  char fifo[4096];
  snprintf(fifo, sizeof fifo, "%s/cache/pref-selected.txt", files);
  if (mkfifo(fifo, 0600) != 0) _exit(4);
  const char* picks[] = {"claude1", "claude7"};
  for (int i = 0; i < 2; ++i) {
    p_kestrin_ffi_kestrin_core_fn_method_kestrinstore_dispatch(p_kestrin_ffi_kestrin_core_fn_clone_kestrinstore(store, &st),
                                                               select_action(picks[i]), &st);
    if (st.code != 0) _exit(5);
  }
  if (release) p_kestrin_ffi_kestrin_core_fn_free_kestrinstore(store, &st);
  if (write(ready, "x", 1) != 1) _exit(6);
  exit(0);
}

/* Lets the held write go on: opens the FIFO for writing once the writer has it open, while the child lives. */
static int let_go(const char* fifo, pid_t child) {
  for (int tries = 0; tries < 500; ++tries) {
    const int fd = open(fifo, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      const int ok = write(fd, "x", 1) == 1;
      close(fd);
      return ok;
    }
    siginfo_t ended;
    memset(&ended, 0, sizeof ended);
    if (errno != ENXIO || waitid(P_PID, (id_t)child, &ended, WEXITED | WNOHANG | WNOWAIT) != 0 || ended.si_pid != 0)
      return 0;
    sleep_ms(10);
  }
  return 0;
}

/* The child's wait status, or -1 when it has not ended within `ms`. */
static int wait_child(pid_t child, long ms) {
  int status = 0;
  for (long waited = 0; waited < ms; waited += 10) {
    if (waitpid(child, &status, WNOHANG) == child) return status;
    sleep_ms(10);
  }
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  return -1;
}

static int run_case(const char* library, int release) {
  char files[] = "/tmp/kestrin-exit-XXXXXX";
  if (!mkdtemp(files)) return 0;
  int ready[2];
  if (pipe(ready) != 0) return 0;
  fflush(NULL);
  const pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    shell(library, files, release, ready[1]);
  }
  close(ready[1]);
  struct pollfd p = {ready[0], POLLIN, 0};
  char byte = 0;
  const int exiting = poll(&p, 1, 20000) == 1 && read(ready[0], &byte, 1) == 1;
  close(ready[0]);
  CHECK(exiting);
  sleep_ms(200); /* well into the exit */
  char path[4096];
  snprintf(path, sizeof path, "%s/cache/pref-selected.txt", files);
  CHECK(let_go(path, child));
  const int status = wait_child(child, 20000);
  CHECK(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0);

  char text[64] = {0};
  struct stat file;
  FILE* f = stat(path, &file) == 0 && S_ISREG(file.st_mode) ? fopen(path, "r") : NULL; /* not the FIFO */
  if (f) {
    if (!fgets(text, sizeof text, f)) text[0] = 0;
    fclose(f);
  }
  const int kept = strcmp(text, "claude7") == 0;
  if (!kept) fprintf(stderr, "%s release: pref-selected.txt holds \"%s\"\n", release ? "with" : "without", text);
  char rm[4200];
  snprintf(rm, sizeof rm, "rm -rf '%s'", files);
  if (system(rm) != 0) fprintf(stderr, "could not remove %s\n", files);
  return kept;
}

/* ---- the quit handler */

extern void* __dso_handle;
int __cxa_atexit(void (*function)(void*), void* argument, void* dso);

enum QuitHandler { ATEXIT_KEEPS, GLOBAL_DESTRUCTOR_KEEPS, ATEXIT_RELEASES };
static const char* const handler_names[] = {"an atexit handler that keeps the store",
                                            "a C++ global's destructor that keeps the store",
                                            "an atexit handler that releases the store"};
static enum QuitHandler handler;

static void select_late(void) {
  LOAD(kestrin_ffi_kestrin_core_fn_method_kestrinstore_dispatch);
  LOAD(kestrin_ffi_kestrin_core_fn_clone_kestrinstore);
  LOAD(kestrin_ffi_kestrin_core_fn_free_kestrinstore);
  KestrinCallStatus st = fresh();
  p_kestrin_ffi_kestrin_core_fn_method_kestrinstore_dispatch(p_kestrin_ffi_kestrin_core_fn_clone_kestrinstore(store, &st),
                                                             select_action("vlate"), &st);
  if (st.code != 0) _exit(7);
  if (handler == ATEXIT_RELEASES) p_kestrin_ffi_kestrin_core_fn_free_kestrinstore(store, &st);
}
static void quit_handler(void) { select_late(); }
static void global_destructor(void* object) {
  (void)object;
  select_late();
}

/* The child: registers its quit handler, then loads the library, selects "vearly" with a live store on `files`
 * and returns from main. */
static void quitting_shell(const char* library, const char* files) {
  if (handler == GLOBAL_DESTRUCTOR_KEEPS ? __cxa_atexit(global_destructor, NULL, &__dso_handle) != 0
                                          : atexit(quit_handler) != 0) {
    _exit(8);
  }
  open_store(library, files);
  LOAD(kestrin_ffi_kestrin_core_fn_method_kestrinstore_dispatch);
  LOAD(kestrin_ffi_kestrin_core_fn_clone_kestrinstore);
  KestrinCallStatus st = fresh();
  p_kestrin_ffi_kestrin_core_fn_method_kestrinstore_dispatch(p_kestrin_ffi_kestrin_core_fn_clone_kestrinstore(store, &st),
                                                             select_action("vearly"), &st);
  if (st.code != 0) _exit(5);
  exit(0);
}

/* Rounds of one handler; how many ended with "vlate" on disk. */
static int quit_rounds(const char* library, int rounds) {
  int kept = 0;
  for (int round = 0; round < rounds; ++round) {
    char files[] = "/tmp/kestrin-quit-XXXXXX";
    if (!mkdtemp(files)) return 0;
    fflush(NULL);
    const pid_t child = fork();
    if (child == 0) quitting_shell(library, files);
    const int status = wait_child(child, 20000);
    CHECK(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0);
    char path[4096];
    snprintf(path, sizeof path, "%s/cache/pref-selected.txt", files);
    char text[64] = {0};
    FILE* f = fopen(path, "r");
    if (f) {
      if (!fgets(text, sizeof text, f)) text[0] = 0;
      fclose(f);
    }
    if (strcmp(text, "vlate") == 0) {
      ++kept;
    } else {
      fprintf(stderr, "%s: pref-selected.txt holds \"%s\"\n", handler_names[handler], text);
    }
    char rm[4200];
    snprintf(rm, sizeof rm, "rm -rf '%s'", files);
    if (system(rm) != 0) fprintf(stderr, "could not remove %s\n", files);
  }
  return kept;
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  static const int releases[] = {0, 1};
  for (size_t i = 0; i < sizeof releases / sizeof releases[0]; ++i) CHECK(run_case(argv[1], releases[i]));
  /* Lost in most rounds when the handler's value is only handed to the writer's thread: enough rounds that one
   * loss in ten cannot pass. */
  const int rounds = 20;
  for (int h = ATEXIT_KEEPS; h <= ATEXIT_RELEASES; ++h) {
    handler = (enum QuitHandler)h;
    CHECK(quit_rounds(argv[1], rounds) == rounds);
  }
  if (failures) fprintf(stderr, "%d failures\n", failures);
  return failures ? 1 : 0;
}
