#include "kit/process/openssl_gate.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "kit/process/lasting.h"
#include "kit/process/shell_leaving.h"

namespace vesk::kit {
namespace {

constinit std::atomic<bool> closed{false};
constinit std::atomic<int> turns{0};
constinit thread_local int turns_here = 0;
constinit thread_local bool library_thread = false;

[[noreturn]] void stop_this_thread() noexcept {
  for (;;) ::pause();  // the process is ending; nothing of this thread is waited for
}

// Turns under way on other threads than the exiting one (an exported call that began before the close holds one).
bool others_inside() noexcept { return turns.load() > (turns_here > 0 ? 1 : 0); }

void close_gate() noexcept {
  exit_begins();  // a call that only pauses for a retry wakes, fails and lets its turn go
  closed.store(true);
  const auto deadline = exit_deadline();
  while (others_inside() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Registered as the library loads, after OpenSSL is set up (kit/threads.cpp), to run first thing in OpenSSL's
// clean-up, before it frees anything: whoever set up the clean-up (a shell that used OpenSSL before loading the
// library, or a shell that calls it itself), and at whatever moment it runs. With the library first to set OpenSSL
// up there is no clean-up, and the gate never closes.
[[gnu::constructor(102)]] void close_before_openssl_cleanup() { OPENSSL_atexit(close_gate); }

}  // namespace

OpensslClosed::OpensslClosed() : std::runtime_error("the process is ending: OpenSSL is no longer available") {}

OpensslTurn::OpensslTurn(Try) noexcept {
  if (turns_here > 0) {
    ++turns_here;
    held_ = true;
    return;
  }
  // Counted before the gate is looked at, and the gate closed before the turns are counted: one sees the other.
  turns.fetch_add(1);
  if (closed.load()) {
    turns.fetch_sub(1);
    return;
  }
  turns_here = 1;
  held_ = true;
}

OpensslTurn::OpensslTurn() : OpensslTurn(Try{}) {
  if (held_) return;
  if (library_thread) stop_this_thread();
  throw OpensslClosed();
}

OpensslTurn::~OpensslTurn() {
  if (!held_) return;
  if (--turns_here == 0) turns.fetch_sub(1);
}

void OpensslTurn::stop_if_refused() const noexcept {
  if (!held_ && library_thread) stop_this_thread();
}

bool openssl_closed() noexcept { return closed.load(); }

void mark_library_thread() noexcept { library_thread = true; }

bool on_library_thread() noexcept { return library_thread; }

}  // namespace vesk::kit
