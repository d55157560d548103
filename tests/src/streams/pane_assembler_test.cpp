// Pane assembly: full screens and patches, the MD5 check and the decode, as one table of cases.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "src/streams/pane_assembler.h"

namespace {

using kestrin::streams::decode_screen;
using kestrin::streams::md5_hex;
using kestrin::streams::PaneAssembler;

// Checks how a pane's text is decoded, patched and verified, with no connection involved.
// PaneAssembler holds the last full screen, and a patch turns it into the next one: it drops lines
// from the top, keeps some that follow and appends new ones. When a hash comes along, it must
// equal the MD5 of the resulting screen. The table runs each patch on a new assembler, and the
// last test chains patches on one, where each result is the base of the next.
TEST(Md5Hex, PublishedDigests) {
  EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(md5_hex("The quick brown fox jumps over the lazy dog"), "9e107d9d372bb6826bd81d3542a419d6");
}

TEST(DecodeScreen, StrictBase64ThenLossyUtf8) {
  EXPECT_EQ(decode_screen("aGVsbG8="), "hello");
  EXPECT_EQ(decode_screen(""), "");
  EXPECT_EQ(decode_screen("YWL/Yw=="), "ab\xEF\xBF\xBD" "c");  // 0xFF inside: U+FFFD
  // In order: missing padding, a trailing newline, an inner space, spare bits that are not zero, a
  // character of the URL-safe alphabet, and one outside base64. For the fourth, "8" is 60 (111100)
  // and "9" is 61 (111101), whose last two bits carry no data and must be 0.
  for (const char* bad : {"aGVsbG8", "aGVsbG8=\n", "aGV sbG8=", "aGVsbG9=", "aGVsbG8-", "*"}) {
    EXPECT_EQ(decode_screen(bad), std::nullopt) << bad;
  }
}

struct PatchCase {
  const char* name;
  std::optional<std::string> pane;  // none: no full screen yet
  // Line counts: drop from the top, then keep, then n lines of text. They are signed, so the table
  // can try negative values.
  std::int64_t drop, keep, n;
  std::string text;
  std::optional<std::string> hash;  // "*": the MD5 of `want`
  std::optional<std::string> want;  // none: the patch fails
};

std::string upper(std::string s) {
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(PaneAssembler, PatchTable) {
  // Two of these add up to 2^63, one more than an int64 can hold, so the range check must not rely
  // on a plain drop + keep.
  constexpr std::int64_t kHuge = std::int64_t{1} << 62;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::string abc = "a\nb\nc";
  const std::string good_hash = md5_hex("b\nX\nY");
  std::string one_digit_off = good_hash;
  // Swaps in a digit that is sure to differ and is still valid hex, so only the comparison can
  // reject it.
  one_digit_off[5] = one_digit_off[5] == '0' ? '1' : '0';
  // First row: from a, b, c, drop 1 removes a, keep 1 leaves b, and X and Y follow, so c is lost
  // too. In "past the end", 2 + 2 asks for 4 lines of 3 and fails.
  const PatchCase cases[] = {
      {"keeps one, adds two", abc, 1, 1, 2, "X\nY", std::nullopt, "b\nX\nY"},
      {"with its hash", abc, 1, 1, 2, "X\nY", good_hash, "b\nX\nY"},
      {"one hex digit changed", abc, 1, 1, 2, "X\nY", one_digit_off, std::nullopt},
      {"upper-case hex", abc, 1, 1, 2, "X\nY", upper(good_hash), std::nullopt},
      {"unchanged", abc, 0, 3, 0, "", std::nullopt, abc},
      {"n 0 ignores the text", abc, 1, 1, 0, "anything\nat all", std::nullopt, "b"},
      {"keep 0, n 0", abc, 3, 0, 0, "", std::nullopt, ""},
      {"drop all, new text", abc, 3, 0, 1, "Z", std::nullopt, "Z"},
      {"past the end", abc, 2, 2, 1, "X", std::nullopt, std::nullopt},
      {"drop past the end", abc, 4, 0, 0, "", std::nullopt, std::nullopt},
      {"n 2, one line", abc, 1, 1, 2, "X", std::nullopt, std::nullopt},
      {"n 1, two lines", abc, 1, 1, 1, "X\nY", std::nullopt, std::nullopt},
      {"negative drop", abc, -1, 1, 0, "", std::nullopt, std::nullopt},
      {"negative keep", abc, 0, -1, 0, "", std::nullopt, std::nullopt},
      {"negative n", abc, 0, 1, -1, "", std::nullopt, std::nullopt},
      {"no pane", std::nullopt, 0, 0, 1, "X", std::nullopt, std::nullopt},
      {"drop and keep at the maximum", abc, kMax, kMax, 0, "", std::nullopt, std::nullopt},
      {"both 2^62", abc, kHuge, kHuge, 0, "", std::nullopt, std::nullopt},
      {"max keep", abc, 1, kMax, 0, "", std::nullopt, std::nullopt},
      {"huge n", abc, 0, 1, kMax, "X", std::nullopt, std::nullopt},
      {"trailing newline is a last empty line", "a\nb\n", 2, 1, 1, "c", std::nullopt, "\nc"},
      {"empty pane is one empty line", "", 0, 1, 1, "x", std::nullopt, "\nx"},
      {"empty new text is one empty line", abc, 0, 1, 1, "", std::nullopt, "a\n"},
  };
  for (const PatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    PaneAssembler pane;
    // Without a pane, full is not called, and the patch has no screen to work on.
    if (c.pane) pane.full(*c.pane);
    const auto got = pane.patch(c.drop, c.keep, c.n, c.text, c.hash);
    EXPECT_EQ(got, c.want);
    // A failed patch leaves the pane as it was; a good one replaces it.
    EXPECT_EQ(pane.pane(), c.want ? c.want : c.pane);
  }
}

TEST(PaneAssembler, PatchesChainAndClearForgets) {
  PaneAssembler pane;
  EXPECT_EQ(pane.full("one\ntwo"), "one\ntwo");
  // The hash covers the whole new screen, not just the line that was sent.
  EXPECT_EQ(pane.patch(1, 1, 1, "three", md5_hex("two\nthree")), "two\nthree");
  EXPECT_EQ(pane.patch(0, 2, 0, "", std::nullopt), "two\nthree");
  pane.clear();
  // This patch would change nothing, yet it fails, because after clear a full screen has to come
  // first.
  EXPECT_EQ(pane.patch(0, 1, 0, "", std::nullopt), std::nullopt);
}

}  // namespace
