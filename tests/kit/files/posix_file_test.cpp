/*
 * Checks a descriptor owner and a write loop against real kernel descriptors. The ownership tests
 * copy the raw number out before it moves or closes, then ask the kernel through is_open, so a
 * leak or an early close shows even when the object reports otherwise. The write tests use a pipe
 * too small for the data and a descriptor that refuses writes.
 */
#include "kit/files/posix_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "tests/support/temp_folder.h"

namespace {

using namespace vesk::kit;
using testing_support::TempFolder;
namespace fs = std::filesystem;

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int open_null() { return ::open("/dev/null", O_WRONLY | O_CLOEXEC); }

TEST(PosixFd, ClosesWhatItOwnsOnceAndHandsItOver) {
  int raw = -1;
  {
    Fd fd(open_null());
    raw = fd.get();
    ASSERT_TRUE(fd.ok());
  }
  EXPECT_FALSE(is_open(raw));

  Fd first(open_null());
  raw = first.get();
  Fd second(std::move(first));
  EXPECT_FALSE(first.ok());
  EXPECT_EQ(second.get(), raw);
  Fd third;
  third = std::move(second);
  EXPECT_TRUE(is_open(raw));
  EXPECT_EQ(third.close(), 0);
  EXPECT_FALSE(third.ok());
  EXPECT_FALSE(is_open(raw));

  Fd kept(open_null());
  raw = kept.release();
  EXPECT_FALSE(kept.ok());
  EXPECT_TRUE(is_open(raw));
  ::close(raw);
}

TEST(PosixFd, MovingOverAnOpenOneClosesIt) {
  Fd target(open_null());
  const int replaced = target.get();
  // The new descriptor is opened while target still holds the old one, so the two numbers differ
  // and the check below cannot hit the new one.
  target = Fd(open_null());
  EXPECT_FALSE(is_open(replaced));
  EXPECT_TRUE(target.ok());
}

TEST(PosixWriteAll, WritesEveryByteThroughShortWrites) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  Fd reader(ends[0]), writer(ends[1]);
  const std::string bytes(1 << 20, 'k');  // far more than a pipe holds: the writes come out short
  std::string got;
  // Reading needs its own thread: with nobody emptying the pipe, write_all would block once it
  // filled.
  std::thread drain([&] {
    char piece[4096];
    ssize_t n;
    while ((n = ::read(reader.get(), piece, sizeof piece)) > 0) got.append(piece, static_cast<std::size_t>(n));
  });
  const bool written = write_all(writer.get(), bytes);
  // Closing the only write end makes read return 0; without it drain never ends and join hangs.
  writer.close();
  drain.join();
  EXPECT_TRUE(written);
  EXPECT_EQ(got, bytes);
}

TEST(PosixWriteAll, AFailedWriteLeavesItsErrno) {
  Fd read_only(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  errno = 0;
  EXPECT_FALSE(write_all(read_only.get(), "x"));
  EXPECT_EQ(errno, EBADF);
  EXPECT_TRUE(write_all(read_only.get(), ""));  // nothing to write: no write at all
}

}  // namespace
