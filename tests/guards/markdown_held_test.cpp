// markdown_blocks and markdown_runs over many blank lines: the line list is sized once (one slot a line, never an
// old and a new block at once), and the run list reserves only the runs the lines give (a blank line gives one, its
// break), so at its peak a call holds what it returns and the line slots, nothing proportional beside them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "kit/text/markdown.h"
#include "tests/guards/allocation_count.h"

namespace {

// Just past a power of two lines: a list grown step by step would be at its widest.
constexpr std::size_t kLines = 64 * 1024 + 1;
constexpr std::size_t kSlack = 4096;

std::string repeated(std::string_view line) {
  std::string out;
  for (std::size_t i = 0; i < kLines; ++i) out += line;
  return out;
}

const char* const kBlankLines[] = {"\n", "  \n", "\r\n"};

TEST(MarkdownHeld, BlankLinesHoldOneSlotALineForBlocks) {
  for (const char* line : kBlankLines) {
    SCOPED_TRACE(testing::PrintToString(std::string(line)));
    const std::string text = repeated(line);
    kestrin_test::mark_held_bytes_on_this_thread();
    const auto blocks = vesk::kit::markdown_blocks(text);
    const std::size_t most = kestrin_test::most_held_bytes_since_mark();
    EXPECT_TRUE(blocks.empty());
    const std::size_t without_cr = text.find('\r') == std::string::npos ? 0 : text.size();
    EXPECT_LE(most, (kLines + 1) * sizeof(std::string_view) + without_cr + kSlack);
  }
}

TEST(MarkdownHeld, RunsOfBlankLinesReserveOnlyTheirBreaks) {
  for (const char* line : {"\n", "a\n", "\r\n"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(line)));
    const std::string text = repeated(line);
    kestrin_test::mark_held_bytes_on_this_thread();
    const auto runs = vesk::kit::markdown_runs(text);
    const std::size_t most = kestrin_test::most_held_bytes_since_mark();
    ASSERT_GE(runs.size(), kLines);
    EXPECT_LE(most, runs.size() * sizeof(vesk::kit::MdRun) + kSlack);
  }
}

}  // namespace
