// What rendering a snapshot of line feeds costs the process, as resident memory rather than heap: at its peak within
// 40 bytes per input byte, the result it returns included (about 33: a view per kept line, the result's 10 bytes a
// line and its growth), and afterwards no more than the result (the pages the
// rendering freed go back to the system, even where the allocator serves such blocks from its heap).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "kit/ffi/buffer.h"
#include "src/terminal/render/renderer.h"
#include "tests/support/sanitizers.h"

namespace kestrin {
namespace {

// A line of /proc/self/status in bytes ("VmRSS", "VmHWM").
std::size_t status_bytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  return 0;
}

// Starts the peak resident size again from the current one.
bool reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

TEST(RenderResident, LineFeedsCostWithinTheirBoundAndLeaveOnlyTheResult) {
  if (KESTRIN_TEST_SANITIZED) GTEST_SKIP() << "the sanitizers' allocator keeps freed memory by design";
  constexpr std::size_t kBytes = std::size_t{4} << 20;
  // A process that ran a while has freed a large block before: glibc then serves blocks up to that size from its
  // heap, whose freed pages it keeps.
  void* earlier = std::malloc(std::size_t{32} << 20);
  ASSERT_NE(earlier, nullptr);
  static_cast<volatile char*>(earlier)[0] = 1;
  std::free(earlier);
  std::string raw(kBytes, '\n');
  const bool peak_known = reset_peak();
  const std::size_t before = status_bytes("VmRSS");
  std::size_t result_bytes = 0;
  {
    const vesk::kit::ffi::OwnedBuffer written(terminal_render::render_snapshot_written(raw, std::nullopt).take());
    result_bytes = written.bytes().size();
    const std::size_t held = status_bytes("VmRSS");
    EXPECT_LE(held, before + result_bytes + (8u << 20))
        << "held after the call: " << (held - before) / kBytes << " bytes per input byte, the result "
        << result_bytes / kBytes;
    RecordProperty("held_per_input_byte", std::to_string((held - before) / kBytes));
    RecordProperty("result_per_input_byte", std::to_string(result_bytes / kBytes));
    if (peak_known) {
      const std::size_t peak = status_bytes("VmHWM");
      RecordProperty("peak_per_input_byte", std::to_string((peak - before) / kBytes));
      EXPECT_LE(peak, before + 40 * kBytes)
          << "peak: " << (peak - before) / kBytes << " bytes per input byte, the result included";
    }
  }
}

}  // namespace
}  // namespace kestrin
