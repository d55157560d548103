/*
 * Decides for each flush, truncation and rename of the process whether it waits, fails or goes on
 * to the next definition of the same function. The hooks at the end hand a descriptor or a target
 * name to the matching code, which compares the end of the path with what a living guard object
 * armed. The guards fill plain globals first and then set an atomic flag with release order; the
 * hooks load that flag with acquire order before they read the rest.
 */
#include "tests/support/file_faults.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "tests/support/power_cut.h"

namespace testing_support::file_faults {

// What is armed; read by every fsync and rename of the process, so no lock and no allocation on their path.
std::atomic<int> armed{-1};  // a FileCall, or -1
// Borrowed from the living FailingCall's name_end_, not a copy, so it may be read only while
// `armed` holds a FileCall.
const char* armed_end = nullptr;
std::size_t armed_end_size = 0;
int armed_error = 0;
std::atomic<int> failures{0};
std::atomic<int> passes_left{0};

// Takes a size because readlink writes no terminating zero; the length test comes first so that
// the subtraction cannot point before the path's start.
bool ends_with(const char* path, std::size_t size) {
  return size >= armed_end_size && std::memcmp(path + size - armed_end_size, armed_end, armed_end_size) == 0;
}

bool fails(FileCall call, const char* path, std::size_t size) {
  if (armed.load(std::memory_order_acquire) != static_cast<int>(call) || !ends_with(path, size)) return false;
  // Takes one pass per matching call: with pass_first 2, two calls bring the count from 2 to 1 to
  // 0 and go through, and the third fails. A lost exchange reloads `left`, so two threads cannot
  // spend the same pass.
  for (int left = passes_left.load(std::memory_order_relaxed); left > 0;) {
    if (passes_left.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) return false;
  }
  failures.fetch_add(1, std::memory_order_relaxed);
  errno = armed_error;
  return true;
}

// Finds the descriptor's path through /proc, but only once the kind of call matches, which spares
// other calls the readlink. A descriptor that cannot be resolved counts as no match.
bool descriptor_fails(FileCall call, int fd) {
  if (armed.load(std::memory_order_acquire) != static_cast<int>(call)) return false;
  char link[32];
  char path[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t size = ::readlink(link, path, sizeof path);
  return size > 0 && fails(call, path, static_cast<std::size_t>(size));
}

// What a StalledFlush holds up, apart from what a FailingCall fails: a flush waits until the delay passes or the
// stall is let go.
std::atomic<bool> stall_armed{false};
const char* stall_end = nullptr;
std::size_t stall_end_size = 0;
std::chrono::milliseconds stall_delay{0};
std::atomic<int> stalls{0};
std::mutex stall_mutex;
std::condition_variable stall_over;

void stall_if_armed(int fd) {
  if (!stall_armed.load(std::memory_order_acquire)) return;
  char link[32];
  char path[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t size = ::readlink(link, path, sizeof path);
  if (size <= 0 || static_cast<std::size_t>(size) < stall_end_size ||
      std::memcmp(path + size - stall_end_size, stall_end, stall_end_size) != 0) {
    return;
  }
  // Counted before the wait, so a test can see through stalled() that a flush is being held right
  // now.
  stalls.fetch_add(1, std::memory_order_relaxed);
  std::unique_lock lock(stall_mutex);
  stall_over.wait_for(lock, stall_delay, [] { return !stall_armed.load(std::memory_order_acquire); });
}

template <class F>
F real(const char* name) {
  // RTLD_NEXT skips this program's own definition; a plain lookup could find the hook itself and
  // recurse without end.
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace testing_support::file_faults

namespace testing_support {

FailingCall::FailingCall(FileCall call, std::string name_end, int error, int pass_first)
    : name_end_(std::move(name_end)) {
  file_faults::passes_left.store(pass_first, std::memory_order_relaxed);
  file_faults::armed_end = name_end_.c_str();
  file_faults::armed_end_size = name_end_.size();
  file_faults::armed_error = error;
  file_faults::failures.store(0, std::memory_order_relaxed);
  // Must stay the last store: it publishes the name, error and counters set above to threads that
  // load `armed` with acquire.
  file_faults::armed.store(static_cast<int>(call), std::memory_order_release);
}

FailingCall::~FailingCall() { file_faults::armed.store(-1, std::memory_order_release); }

int FailingCall::failed() const { return file_faults::failures.load(std::memory_order_relaxed); }

StalledFlush::StalledFlush(std::string name_end, std::chrono::milliseconds delay) : name_end_(std::move(name_end)) {
  file_faults::stall_end = name_end_.c_str();
  file_faults::stall_end_size = name_end_.size();
  file_faults::stall_delay = delay;
  file_faults::stalls.store(0, std::memory_order_relaxed);
  file_faults::stall_armed.store(true, std::memory_order_release);
}

StalledFlush::~StalledFlush() { let_go(); }

void StalledFlush::let_go() {
  {
    // Without the lock, the flag could change between a waiter's check and its sleep, and that
    // waiter would miss the notification and sit out the whole delay.
    std::lock_guard lock(file_faults::stall_mutex);
    file_faults::stall_armed.store(false, std::memory_order_release);
  }
  file_faults::stall_over.notify_all();
}

int StalledFlush::stalled() const { return file_faults::stalls.load(std::memory_order_relaxed); }

}  // namespace testing_support

namespace testing_support::file_faults {

// A flush that fails leaves the disk as it was; one that succeeds is what a power cut keeps.
int flush(int fd, int (*next)(int)) {
  // The stall comes first, so with both guards armed on one file the flush waits and then fails.
  stall_if_armed(fd);
  if (descriptor_fails(FileCall::Fsync, fd)) return -1;
  const int result = next(fd);
  if (result == 0) power_cut_seam::flushed(fd);
  return result;
}

}  // namespace testing_support::file_faults

extern "C" int fsync(int fd) {
  // Looked up once, at the first call, and kept for later ones.
  static const auto next = testing_support::file_faults::real<int (*)(int)>("fsync");
  return testing_support::file_faults::flush(fd, next);
}

extern "C" int fdatasync(int fd) {
  static const auto next = testing_support::file_faults::real<int (*)(int)>("fdatasync");
  return testing_support::file_faults::flush(fd, next);
}

extern "C" int ftruncate(int fd, off_t length) noexcept {
  static const auto next = testing_support::file_faults::real<int (*)(int, off_t)>("ftruncate");
  return testing_support::file_faults::descriptor_fails(testing_support::FileCall::Ftruncate, fd) ? -1
                                                                                                 : next(fd, length);
}

extern "C" int renameat(int from_dir, const char* from, int to_dir, const char* to) noexcept {
  static const auto next = testing_support::file_faults::real<int (*)(int, const char*, int, const char*)>("renameat");
  // Only the target counts: renaming "a.tmp" to "a.db" matches an armed ".db", not ".tmp".
  const bool fails = testing_support::file_faults::fails(testing_support::FileCall::Rename, to, std::strlen(to));
  return fails ? -1 : next(from_dir, from, to_dir, to);
}

extern "C" int rename(const char* from, const char* to) noexcept {
  static const auto next = testing_support::file_faults::real<int (*)(const char*, const char*)>("rename");
  const bool fails = testing_support::file_faults::fails(testing_support::FileCall::Rename, to, std::strlen(to));
  return fails ? -1 : next(from, to);
}

extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) noexcept {
  static const auto next =
      testing_support::file_faults::real<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
  const bool fails = testing_support::file_faults::fails(testing_support::FileCall::Rename, to, std::strlen(to));
  return fails ? -1 : next(from_dir, from, to_dir, to, flags);
}
