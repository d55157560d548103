// The hand-written markdown readers against the regular-expression oracle they replaced: the
// same blocks and runs for every input, drawn at random from the characters that mean something
// to the rules and from whole pieces of markup.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kit/text/markdown.h"
#include "kit/text/media_host.h"
#include "tests/kit/text/markdown_oracle.h"
#include "tests/support/ffi_support.h"
#include "tests/support/sanitizers.h"

namespace {

namespace markdown = vesk::kit::markdown;
namespace oracle = vesk::kit::markdown_oracle;

const std::vector<std::string> kCharacters = {
    "*", "*", "_", "_", "`", "[", "]", "(", ")", "<", ">", "!", "#", "|", "-", "+", ":", ".", "?",
    "/", "\n", "\n", " ", " ", " ", "\t", "\r", "a", "b", "z", "h", "t", "p", "s", "w", "W", "S",
    "1", "9", "0", "\xC3\xA9" /* é */, "\xC5\xBF" /* long s, folds to s */,
    "\xE3\x80\x80" /* ideographic space */, "\xC2\xA0", "\xE2\x80\xA8", "\xE1\xA0\x8E" /* U+180E */,
    "\xD9\xA3" /* Arabic-Indic three */, "\xE2\x84\xAA" /* Kelvin sign */, "\xF0\x9F\x98\x80",
    "\xC4\xB0" /* dotted capital I */, "\xC4\xB1" /* dotless i */,
};

const std::vector<std::string> kPieces = {
    "**", "***", "``` ", "```js\n", "# ", "###### ", "####### ", "- ", "* ", "+ ", "1. ", "12) ",
    "  - ", "    1. ", "> ", "   > ", "    > ", "---", "* * *", "___", "|", " | ", "|---|", ":---:",
    "| a | b |\n|---|---|\n", "[a](b)", "[a](b c)", "](", "![x](https://a.test/p.png)",
    "https://", "http://", "HTTPS://", "http\xC5\xBF://", "www.", "WWW.", "https://a.test/x_(y)", "a.test/p.JPEG?q",
    "https://a.test/p.gif", "https://" + std::string(vesk::kit::media_host) + "/share/f.pdf",
    "https://" + std::string(vesk::kit::media_host) + "/share/f.PNG", "\n\n", "  ", "\xFF",
    "\xC5", "\xED\xA0\x80" /* a surrogate */,
};

std::string random_input(std::mt19937& rng) {
  const std::size_t pieces = std::uniform_int_distribution<std::size_t>(0, 24)(rng);
  std::string out;
  for (std::size_t k = 0; k < pieces; ++k) {
    const bool whole = std::uniform_int_distribution<int>(0, 3)(rng) == 0;
    const auto& from = whole ? kPieces : kCharacters;
    std::string piece = from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)];
    // Invalid bytes only now and then, so most inputs exercise the rules themselves.
    if (piece == "\xFF" || piece == "\xC5" || piece == "\xED\xA0\x80") {
      if (std::uniform_int_distribution<int>(0, 9)(rng) != 0) piece = "a";
    }
    out += piece;
  }
  return out;
}

std::string shown(const std::string& s) {
  std::string out;
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F) {
      out += c;
    } else {
      static const char* hex = "0123456789abcdef";
      out += "\\x";
      out += hex[b >> 4];
      out += hex[b & 15];
    }
  }
  return out;
}

// What the run export writes for `input`, from its run list, and what the oracle's records are written as.
std::vector<uint8_t> written_runs(const std::string& input) {
  return kestrin_test::bytes_of(kestrin_test::encoded(markdown::RunList(input)));
}
std::vector<uint8_t> written_oracle_runs(const std::string& input) {
  return kestrin_test::bytes_of(kestrin_test::encoded(oracle::parse_runs(input)));
}

// The same draw, cut short under a sanitizer, where every call is many times slower.
constexpr int kInputs = KESTRIN_TEST_SANITIZED ? 10'000 : 100'000;

TEST(MarkdownOracle, RandomInputsReadAsTheRegularExpressionsReadThem) {
  std::mt19937 rng(20261214);
  int failures = 0;
  for (int n = 0; n < kInputs && failures < 10; ++n) {
    const std::string input = random_input(rng);
    const bool blocks = markdown::parse_blocks(input) == oracle::parse_blocks(input);
    const bool runs = markdown::parse_runs(input) == oracle::parse_runs(input);
    const bool line = markdown::inline_runs(input) == oracle::inline_runs(input);
    const bool written = written_runs(input) == written_oracle_runs(input);
    if (!(blocks && runs && line && written)) {
      ++failures;
      ADD_FAILURE() << "input #" << n << " \"" << shown(input) << "\": blocks " << blocks << ", runs " << runs
                    << ", inline " << line << ", runs written " << written;
    }
  }
}

std::string repeated(const std::string& unit, std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += unit;
  return out;
}

// The inputs the regular expressions took longest over, at a size the oracle reads quickly.
TEST(MarkdownOracle, HostileInputsReadTheSame) {
  constexpr std::size_t kBytes = 4096;
  const std::vector<std::string> inputs = {
      std::string(kBytes, '*'), repeated("* ** *** **** ***** ", kBytes), repeated("**a", kBytes),
      repeated("**a ", kBytes) + "**a", repeated(" *a", kBytes), repeated(" _a", kBytes),
      repeated("**a *b _c `d [e](f **g\n", kBytes), repeated("- ***\n", kBytes),
      std::string(kBytes, '`'), std::string(kBytes, '['), std::string(kBytes, '('),
      std::string(kBytes, '<'), repeated("[a](", kBytes), repeated("*a* ", kBytes),
      repeated("https://a.test/(x))", kBytes), repeated("[a](b ", kBytes), repeated("|---", kBytes),
  };
  for (const auto& input : inputs) {
    EXPECT_EQ(markdown::parse_blocks(input), oracle::parse_blocks(input)) << input.substr(0, 24);
    EXPECT_EQ(markdown::parse_runs(input), oracle::parse_runs(input)) << input.substr(0, 24);
    EXPECT_EQ(written_runs(input), written_oracle_runs(input)) << input.substr(0, 24);
  }
}

TEST(MarkdownOracle, LineShapesAtEveryBoundary) {
  // Each shape with every character of the alphabet put before, inside and after it.
  const std::vector<std::string> shapes = {
      "---", "```js", "> q", "- a", "1. a", "# h", "|---|:---:|", "![a](https://a.test/b.png)",
      "https://a.test/b.webp?x", "[f](https://" + std::string(vesk::kit::media_host) + "/share/a.b)",
      "https://" + std::string(vesk::kit::media_host) + "/share/a.tar.gz", "| a | b |\n|---|---|",
      "**a**", "*a*", "_a_", "`a`", "[a](b)", "https://a.b", "www.a.b", "httpſ://a.b",
  };
  for (const auto& shape : shapes) {
    for (std::size_t at = 0; at <= shape.size(); ++at) {
      for (const auto& c : kCharacters) {
        const std::string input = shape.substr(0, at) + c + shape.substr(at);
        EXPECT_EQ(markdown::parse_blocks(input), oracle::parse_blocks(input)) << shown(input);
        EXPECT_EQ(markdown::parse_runs(input), oracle::parse_runs(input)) << shown(input);
      }
    }
  }
}

}  // namespace
