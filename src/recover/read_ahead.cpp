/*
 * Moves a fixed pool of blocks between a reader thread and its consumer: the reader takes a free
 * block, fills it and queues it, and the consumer hands it back through recycle. One mutex and one
 * condition variable guard both lists and the end, stop and error fields. The descriptor is
 * borrowed and must stay open until the destructor has joined the thread.
 */
#include "src/recover/read_ahead.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "kit/process/threads.h"

namespace kestrin::recover {
namespace {

constexpr char kThreadName[] = "kestrin-readahd";

// Fills `block` from `fd` with up to `want` bytes; the bytes read, or -errno.
long long fill(int fd, ReadAhead::Block& block, std::size_t want) {
  std::size_t got = 0;
  // A short read is not the end: only a read of 0 or a full `want` stops the loop.
  while (got < want) {
    const ssize_t n = ::read(fd, block.data.get() + got, want - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  block.size = got;
  return static_cast<long long>(got);
}

}  // namespace

ReadAhead::ReadAhead(int fd, std::uint64_t cap) {
  free_.resize(kBlocks);
  reader_ = vesk::kit::start_thread([this, fd, cap] { run(fd, cap); });
}

ReadAhead::~ReadAhead() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  changed_.notify_all();
  // The stop flag is looked at between blocks, so this may wait for one fill.
  reader_.join();
}

void ReadAhead::run(int fd, std::uint64_t cap) {
  pthread_setname_np(pthread_self(), kThreadName);
  std::uint64_t left = cap;
  for (;;) {
    Block block;
    {
      std::unique_lock guard(lock_);
      changed_.wait(guard, [&] { return stopping_ || !free_.empty(); });
      if (stopping_) return;
      block = std::move(free_.back());
      free_.pop_back();
    }
    // With the cap used up `left` is 0, so fill returns 0 and the run ends as at end of file.
    const long long got = fill(fd, block, static_cast<std::size_t>(std::min<std::uint64_t>(left, kBlock)));
    std::lock_guard guard(lock_);
    if (got < 0) error_ = static_cast<int>(-got);
    if (got <= 0) {
      ended_ = true;
      changed_.notify_all();
      return;
    }
    left -= static_cast<std::uint64_t>(got);
    full_.push_back(std::move(block));
    changed_.notify_all();
  }
}

ReadAhead::Block ReadAhead::next() {
  std::unique_lock guard(lock_);
  changed_.wait(guard, [&] { return !full_.empty() || ended_; });
  // Blocks already queued go out before an error is thrown.
  if (!full_.empty()) {
    auto block = std::move(full_.front());
    full_.pop_front();
    return block;
  }
  if (error_ != 0) throw std::system_error(error_, std::generic_category());
  return {};
}

void ReadAhead::recycle(Block block) {
  {
    std::lock_guard guard(lock_);
    free_.push_back(std::move(block));
  }
  changed_.notify_all();
}

}  // namespace kestrin::recover
