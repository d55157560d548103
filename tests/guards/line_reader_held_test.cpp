// What the line reader allocates for a long line, counted at the global operator new: however the transfer cuts
// the line, the buffers alive at once never pass the cap plus the small-line size, and reading goes on after it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "src/streams/line_reader.h"
#include "tests/guards/allocation_count.h"

namespace {

using kestrin::streams::LineReader;

TEST(LineReader, HoldsNoMoreThanTheCapOfALongLine) {
  constexpr std::size_t kSmall = LineReader::kSmallLineBytes;
  // What the allocator adds to the blocks asked for: headers, and a page for a block it maps on its own.
  constexpr std::size_t kRounding = 8192;
  struct Row {
    std::size_t cap;
    std::size_t piece;
  };
  const Row rows[] = {
      {1000, 1},
      {1000, 7},
      {1000, 333},
      {1000, 501},
      {1000, 999},
      {4 << 20, 7},
      {4 << 20, 4097},
      {4 << 20, kSmall + 1},
      {4 << 20, 1'000'003},
      {4 << 20, (2 << 20) + 1},
      {4 << 20, (4 << 20) + 1},
  };
  for (const auto& row : rows) {
    const std::string piece(row.piece, 'x');
    LineReader reader(row.cap);
    std::size_t most_held = 0;
    std::size_t most_reserved = 0;
    kestrin_test::mark_held_bytes_on_this_thread();
    for (std::size_t fed = 0; fed < 3 * row.cap; fed += row.piece) {
      reader.feed(piece, [](std::string_view) { return true; });
      most_held = std::max(most_held, reader.held());
      most_reserved = std::max(most_reserved, reader.reserved());
    }
    const std::size_t most_allocated = kestrin_test::most_held_bytes_since_mark();
    EXPECT_LE(most_held, row.cap + 1) << row.cap << " by " << row.piece;
    EXPECT_LE(most_reserved, row.cap + 1) << row.cap << " by " << row.piece;
    // The cap's buffer beside the small line it was copied from, each with its terminating NUL.
    EXPECT_LE(most_allocated, row.cap + 1 + std::min(kSmall, row.cap) + 2 + kRounding)
        << row.cap << " by " << row.piece;
    std::vector<std::string> lines;
    reader.feed("\nafter\n", [&](std::string_view line) {
      lines.emplace_back(line);
      return true;
    });
    EXPECT_EQ(lines, std::vector<std::string>{"after"}) << row.cap << " by " << row.piece;
  }
}

}  // namespace
