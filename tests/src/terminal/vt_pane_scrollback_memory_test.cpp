// ED 3 on a pane gives its scrollback's storage back whatever filled it: 1000-column lines written out, or written as
// REP copies of a 4-byte (two columns wide) character, leave no more held than the pane held before, in the heap and
// in what the process keeps resident (the allocator's freed pages go back to the system).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/terminal/vt_pane.h"
#include "tests/support/heap_in_use.h"
#include "tests/support/sanitizers.h"

#include <unistd.h>

#include <fstream>

namespace {

using kestrin_test::heap_in_use;

// The process's resident memory in bytes.
std::size_t resident() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, pages = 0;
  statm >> size >> pages;
  return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

void feed_all(kestrin::VtPane& pane, const std::string& bytes) {
  for (std::size_t at = 0; at < bytes.size(); at += 65536) {
    const std::string_view piece = std::string_view(bytes).substr(at, 65536);
    pane.feed_bytes(std::vector<std::uint8_t>(piece.begin(), piece.end()), false);
  }
  (void)pane.frame(true);
}

TEST(VtPaneScrollbackMemory, ClearingTheScrollbackGivesItsStorageBack) {
  const std::string emoji = "\xf0\x9f\x98\x80";  // U+1F600
  const struct {
    const char* what;
    std::string line;
  } rows[] = {
      {"ordinary 1000-column lines", std::string(1000, 'w') + "\r\n"},
      {"REP of a 4-byte character", emoji + "\x1b[499b\r\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto pane = kestrin::VtPane::create(1000, 10);
    const std::size_t held = heap_in_use();
    const std::size_t kept = resident();
    std::string lines;
    for (int i = 0; i < 2000; ++i) lines += row.line;
    feed_all(*pane, lines);
    EXPECT_GT(heap_in_use(), held + (16 << 20)) << "the scrollback did not fill";
    feed_all(*pane, "\x1b[3J");
    EXPECT_LE(heap_in_use(), held + (4 << 20))
        << "held after ED 3: " << (heap_in_use() - held) / 1024 << " KiB";
    // The sanitizers' allocator keeps freed memory in quarantine by design.
    if (!KESTRIN_TEST_SANITIZED) {
      RecordProperty(std::string(row.what[0] == 'o' ? "ordinary" : "rep") + "_resident_kib",
                     std::to_string((resident() - kept) / 1024));
      EXPECT_LE(resident(), kept + (4 << 20)) << "resident after ED 3: +" << (resident() - kept) / 1024 << " KiB";
    }
  }
}

}  // namespace
