#include "kit/process/threads.h"

#include <openssl/crypto.h>

#include <atomic>

#include "kit/process/openssl_gate.h"

namespace vesk::kit {
namespace {

constinit std::atomic<std::size_t> running_bodies{0};

// OpenSSL is set up as the library loads, before any other use of it, without the clean-up it would otherwise run
// as the process exits: a library thread, or a shell's thread in an exported call, may still be inside OpenSSL,
// libcurl or libssh then. What OpenSSL holds goes with the process.
[[gnu::constructor(101)]] void set_up_openssl() { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }

}  // namespace

// Once OpenSSL's clean-up has begun, what the thread held goes with the process.
void release_thread_state() noexcept {
  const OpensslTurn turn(OpensslTurn::Try{});
  if (turn.held()) OPENSSL_thread_stop();
}

std::size_t running_threads() noexcept { return running_bodies.load(std::memory_order_acquire); }

namespace threads_detail {
void entered() noexcept { running_bodies.fetch_add(1, std::memory_order_relaxed); }
void began() noexcept { mark_library_thread(); }
void left() noexcept { running_bodies.fetch_sub(1, std::memory_order_release); }
}  // namespace threads_detail

}  // namespace vesk::kit
