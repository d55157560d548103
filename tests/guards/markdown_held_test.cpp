// markdown_blocks and markdown_runs over many blank lines, and markdown_runs through its export over the shapes
// that give the most runs or marks a byte. The line list of blocks is sized once (one slot a line, never an old and
// a new block at once). The run list keeps places in the text, a few bytes a run and nothing for a line break, and
// the export writes the records from them: a call holds at most 40 bytes a byte of its text, or 4 times what it
// returns, where a record a run (with its strings) would hold twice that over line feeds.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "kit/text/markdown.h"
#include "tests/guards/allocation_count.h"
#include "tests/support/ffi_support.h"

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
    // The run list's own copy of the text, and its pieces as a list that doubles: an old and a new block at most.
    EXPECT_LE(most, text.size() + 3 * runs.size() * sizeof(vesk::kit::markdown::RunList::Piece) + kSlack);
  }
}

std::string repeated_to(std::size_t bytes, std::string_view unit) {
  std::string out;
  while (out.size() < bytes) out += unit;
  return out;
}

TEST(MarkdownHeld, RunsHoldWithinFortyBytesAByteThroughTheExport) {
  constexpr std::size_t kBytes = 256 * 1024;
  const struct {
    const char* shape;
    std::string text;
  } cases[] = {
      {"line feeds", std::string(kBytes, '\n')},
      {"deep nesting", std::string(kBytes / 2, '[') + std::string(kBytes / 2, ']')},
      {"bold openers", repeated_to(kBytes, "**a")},
      {"short lines", repeated_to(kBytes, "a\n")},
      {"carriage returns", repeated_to(kBytes, "\r\n")},
      {"bullets", repeated_to(kBytes, "- a\n")},
      {"headings", repeated_to(kBytes, "# \n")},
      {"code between letters", repeated_to(kBytes, "`a`b")},
      {"links", repeated_to(kBytes, "[a](b)")},
      {"addresses", repeated_to(kBytes, "www.a! ")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shape);
    auto status = kestrin_test::fresh_status();
    const KestrinBuffer text = kestrin_test::buffer_of(c.text);
    kestrin_test::mark_held_bytes_on_this_thread();
    const KestrinBuffer runs = kestrin_ffi_vesk_client_kit_fn_func_markdown_runs(text, &status);
    const std::size_t most = kestrin_test::most_held_bytes_since_mark();
    ASSERT_EQ(status.code, 0);
    const std::size_t written = static_cast<std::size_t>(runs.length);
    vesk::kit::ffi::free_buffer(runs);
    EXPECT_LE(most, std::max(40 * c.text.size(), 4 * written)) << most / c.text.size() << " bytes a byte";
  }
}

}  // namespace
