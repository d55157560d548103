// Writes that really fail on real files: a file-size limit on this process (a write past it writes what fits and
// fails, as on a disk that fills), an fsync (or fdatasync), rename or ftruncate that fails with a chosen error for
// files (or folders) whose name ends a given way, and an fsync (or fdatasync) that stalls. This program's own
// fsync, fdatasync, rename, renameat, renameat2 and ftruncate stand in front of the C library's, as a preloaded
// library's would; unarmed they only pass the call on (and tell a living PowerCut, power_cut.h, of each flush that
// succeeded).
#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

namespace testing_support {

// For its lifetime: files of this process cannot grow past `bytes`, and SIGXFSZ is ignored, so that a write past
// the limit returns a short count or EFBIG instead of ending the process.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::uint64_t bytes) {
    if (::getrlimit(RLIMIT_FSIZE, &old_) != 0) throw std::runtime_error("getrlimit");
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{static_cast<rlim_t>(bytes), old_.rlim_max};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) throw std::runtime_error("setrlimit");
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  sighandler_t old_handler_ = SIG_DFL;
};

enum class FileCall { Fsync, Rename, Ftruncate };

inline const char* name_of(FileCall call) {
  return call == FileCall::Fsync ? "fsync" : call == FileCall::Rename ? "rename" : "ftruncate";
}

// For its lifetime: every `call` on a file whose path ends with `name_end` (for a rename, the new name as the call
// names it; for an fsync, fdatasync or ftruncate, the descriptor's path, a folder's included) fails with `error`,
// once the first `pass_first` such calls went through (an fdatasync counts as an Fsync). One at a time in a process.
class FailingCall {
 public:
  FailingCall(FileCall call, std::string name_end, int error, int pass_first);
  FailingCall(FileCall call, std::string name_end, int error) : FailingCall(call, std::move(name_end), error, 0) {}
  ~FailingCall();
  FailingCall(const FailingCall&) = delete;
  FailingCall& operator=(const FailingCall&) = delete;

  // How many calls it failed so far.
  int failed() const;

 private:
  std::string name_end_;
};

// Until it is let go (or ends): every fsync or fdatasync of a file whose path ends with `name_end` (a folder's
// included) waits, at most `delay`, before it goes through, as on a disk that stalls its flushes. One at a time in a
// process; a FailingCall may be armed beside it.
class StalledFlush {
 public:
  StalledFlush(std::string name_end, std::chrono::milliseconds delay);
  ~StalledFlush();
  StalledFlush(const StalledFlush&) = delete;
  StalledFlush& operator=(const StalledFlush&) = delete;

  // Ends the stall of the flushes waiting and of every later one.
  void let_go();
  // How many flushes it held up so far.
  int stalled() const;

 private:
  std::string name_end_;
};

}  // namespace testing_support
