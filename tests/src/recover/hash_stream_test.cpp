// Hashing a held image: read ahead, hashed and reported in 65,536-byte pieces in order, bounded by its size.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "src/recover/checks.h"
#include "src/recover/recover_error.h"
#include "src/recover/restore_image.h"
#include "tests/support/temp_folder.h"

namespace kestrin::recover {
namespace {

// Holds a read-only descriptor and closes it when the scope ends, also when an assertion returns
// early. A copy would close the same descriptor twice, so pass the fd, not the struct.
struct Opened {
  explicit Opened(const std::filesystem::path& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~Opened() { ::close(fd); }
  int fd;
};

std::vector<std::uint8_t> pattern(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  // The shift makes neighbouring 65,536-byte blocks differ: byte 0 is 0 and byte 65,536 is 128.
  // Two neighbours hashed in the wrong order, or one hashed twice, therefore change the digest.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 9));
  return bytes;
}

TEST(HashStream, DigestAndPiecesInOrderAcrossBlocks) {
  testing_support::TempFolder dir;
  // The sizes cover no piece at all, a single short one, exactly one full piece, and 19 full
  // pieces followed by 54,817 bytes.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65'536}, std::size_t{1'300'001}}) {
    const auto bytes = pattern(size);
    testing_support::put(dir / "image", std::string(bytes.begin(), bytes.end()));
    Opened file(dir / "image");
    std::vector<std::int64_t> totals;
    const std::string digest =
        restore_image::sha256_stream(file.fd, static_cast<std::int64_t>(size), [&](std::int64_t t) { totals.push_back(t); });
    EXPECT_EQ(digest, sha256_hex(bytes)) << size;
    std::vector<std::int64_t> want;
    // The callback gets running totals, not piece sizes, and an empty file must give no call.
    for (std::size_t done = 0; done < size;) {
      done += std::min<std::size_t>(65'536, size - done);
      want.push_back(static_cast<std::int64_t>(done));
    }
    EXPECT_EQ(totals, want) << size;
  }
}

TEST(HashStream, AFileLargerThanItsSizeIsUntrustedAtThePieceThatPassesIt) {
  testing_support::TempFolder dir;
  const auto bytes = pattern(3'000'000);
  testing_support::put(dir / "image", std::string(bytes.begin(), bytes.end()));
  Opened file(dir / "image");
  std::int64_t last = 0;
  try {
    restore_image::sha256_stream(file.fd, 200'000, [&](std::int64_t t) { last = t; });
    FAIL() << "a file past its size was hashed";
  } catch (const RecoverError& e) {
    EXPECT_TRUE(std::holds_alternative<RecoverError::Untrusted>(e.value));
  }
  // Three pieces make 196,608. A fourth full piece would reach 262,144, past the stated 200,000,
  // so the error must come before that total is reported.
  EXPECT_EQ(last, 196'608);
  // The reader stopped one byte past the size, not at the end of the file.
  EXPECT_EQ(::lseek(file.fd, 0, SEEK_CUR), 200'001);
}

TEST(HashStream, AStopInTheCallbackEndsTheReaderToo) {
  testing_support::TempFolder dir;
  const auto bytes = pattern(2'000'000);
  testing_support::put(dir / "image", std::string(bytes.begin(), bytes.end()));
  Opened file(dir / "image");
  // The callback throws at the second piece, with most of the file still to be hashed. The
  // exception must reach the caller with its type kept, and the call must return at all.
  EXPECT_THROW(restore_image::sha256_stream(file.fd, 2'000'000,
                                            [](std::int64_t t) {
                                              if (t >= 131'072) throw std::runtime_error("stop");
                                            }),
               std::runtime_error);
}

TEST(HashStream, AReadErrorIsAFailure) {
  // Opening a directory read-only succeeds on Linux but reading it fails, so the error arises
  // inside the hashing.
  Opened directory("/");
  try {
    restore_image::sha256_stream(directory.fd, 100, {});
    FAIL() << "a directory was hashed";
  } catch (const RecoverError& e) {
    // A read error says nothing about the content, so it must not be reported as Untrusted.
    EXPECT_TRUE(std::holds_alternative<RecoverError::Failure>(e.value));
  }
}

}  // namespace
}  // namespace kestrin::recover
