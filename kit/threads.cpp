/*
 * Releases OpenSSL's state for the calling thread, and keeps a process-wide count that entered()
 * raises and left() lowers.
 */
#include "kit/threads.h"

#include <openssl/crypto.h>

#include <atomic>

namespace vesk::kit {
namespace {

constinit std::atomic<std::size_t> running_bodies{0};

}  // namespace

void release_thread_state() noexcept { OPENSSL_thread_stop(); }

std::size_t running_threads() noexcept { return running_bodies.load(std::memory_order_acquire); }

namespace threads_detail {
void entered() noexcept { running_bodies.fetch_add(1, std::memory_order_relaxed); }
// Pairs with the acquire load in running_threads: a reader that sees the lowered count also sees
// what the thread wrote before.
void left() noexcept { running_bodies.fetch_sub(1, std::memory_order_release); }
}  // namespace threads_detail

}  // namespace vesk::kit
