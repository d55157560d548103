#include "mac-helper/watch.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <thread>

#include "mac-helper/platform/events.h"

namespace vesk::mac_helper {
namespace {

// Reads standard input and throws it away; its end ends the process.
void follow_input() {
  pthread_setname_np(pthread_self(), "vesk-watch-in");
  char chunk[4096];
  while (true) {
    ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  // Holding the stream ends the process between lines, never inside one the main thread is printing.
  flockfile(stdout);
  std::fflush(stdout);
  _exit(0);
}

void print_word(std::string_view word) {
  flockfile(stdout);
  std::fwrite(word.data(), 1, word.size(), stdout);
  std::fputc('\n', stdout);
  funlockfile(stdout);
}

}  // namespace

void watch() {
  std::thread(follow_input).detach();
  platform::SessionEvents events;
  events.subscribe(print_word);
  print_word("ready");
  events.run();
  // No bus, or it went away: no more events; the input thread still ends the process.
  while (true) pause();
}

}  // namespace vesk::mac_helper
