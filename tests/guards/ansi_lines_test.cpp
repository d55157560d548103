// ansi_parse over many short lines, through the export as a shell calls it: at its peak a call holds within 40 bytes
// per byte read or four times what it returns, whichever is larger.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "src/terminal/ansi.h"
#include "tests/guards/allocation_count.h"
#include "tests/support/ffi_support.h"

namespace {

TEST(AnsiLines, ShortLinesHoldWithinTheirBound) {
  const struct {
    const char* name;
    std::string line;
  } rows[] = {
      {"one-letter lines", "a\n"},
      {"line feeds", "\n"},
      {"coloured letters", "\x1b[31ma\x1b[0m\n"},
      {"ordinary lines", "  src/terminal/ansi.cpp: \x1b[1mone pass\x1b[0m, no state between calls\n"},
  };
  constexpr std::size_t kInput = 256 * 1024;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string raw;
    while (raw.size() < kInput) raw += row.line;
    KestrinCallStatus status = kestrin_test::fresh_status();
    const KestrinBuffer text = kestrin_test::buffer_of(raw);
    const KestrinBuffer none = kestrin_test::encoded(std::optional<std::vector<uint32_t>>());
    kestrin_test::mark_held_bytes_on_this_thread();
    const auto returned = kestrin_test::bytes_of(kestrin_ffi_kestrin_core_fn_func_ansi_parse(text, none, &status));
    const std::size_t most = kestrin_test::most_held_bytes_since_mark();
    EXPECT_EQ(status.code, 0);
    EXPECT_LE(most, std::max(40 * raw.size(), 4 * returned.size()));
    std::printf("%-18s %6.1f bytes held per byte read, returns %6.1f per byte\n", row.name,
                static_cast<double>(most) / static_cast<double>(raw.size()),
                static_cast<double>(returned.size()) / static_cast<double>(raw.size()));
  }
}

}  // namespace
