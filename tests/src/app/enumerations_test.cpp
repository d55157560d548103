// The enumerations the shells' tables carry.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "kit/ffi/codec.h"
#include "src/app/host.api.h"
#include "src/app/jobs.api.h"

namespace {

// Decodes enumerations from four-byte big-endian integers and checks that positions count from 1.
// Zero, negative values and positions past the last must raise DecodeError instead of yielding an
// enumerator.
TEST(AppEnumerations, CrossAsTheirPositionFromOne) {
  namespace ffi = vesk::kit::ffi;
  auto read_job_status = [](int32_t n) {
    // The casts keep the low eight bits of each shift, so 4 becomes 0, 0, 0, 4 and -1 becomes four
    // 0xFF bytes.
    const uint8_t bytes[] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
    return ffi::decode<kestrin::app::JobStatus>(bytes);
  };
  EXPECT_EQ(read_job_status(1), kestrin::app::JobStatus::Running);
  EXPECT_EQ(read_job_status(4), kestrin::app::JobStatus::Interrupted);
  for (int32_t bad : {0, 5, -1}) {
    try {
      read_job_status(bad);
      ADD_FAILURE() << bad;
    } catch (const ffi::DecodeError& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid JobStatus enum value: " + std::to_string(bad));
    }
  }
  const uint8_t six[] = {0, 0, 0, 6};
  EXPECT_THROW(ffi::decode<kestrin::app::Haptic>(six), ffi::DecodeError);
}

}  // namespace
