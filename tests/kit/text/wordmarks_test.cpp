/*
 * Checks the search for brand words in running text: which spellings count, what may stand beside
 * them, and the offsets reported, which are in UTF-16 units although the text is UTF-8. Hits are
 * rendered to one line of text and compared as strings. A table covers the chosen edge cases; a
 * generated corpus is then compared with the answers of a Node script, both with machine code and
 * in the interpreter. The last test makes the same search through the exported C function.
 */
#include "kit/text/wordmarks.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "kit/text/regex.h"
#include "tests/support/ffi_support.h"
#include "tests/support/child_process.h"

namespace {

using vesk::kit::WordmarkHit;
using vesk::kit::WordmarkKind;
namespace wordmarks = vesk::kit::wordmarks;

// The names must equal the "kind" strings of the Node script, because the corpus test compares
// rendered text. A new kind needs a case here, or it renders as "?".
const char* kind_name(WordmarkKind k) {
  switch (k) {
    case WordmarkKind::Vesk: return "Vesk";
    case WordmarkKind::VeskProduct: return "VeskProduct";
    case WordmarkKind::Pallwick: return "Pallwick";
    case WordmarkKind::Dunmere: return "Dunmere";
    case WordmarkKind::DunmereOs: return "DunmereOs";
  }
  return "?";
}

// "Kind[start,end)" and ":PRODUCT" when there is one, hits separated by blanks.
std::string render(const std::vector<WordmarkHit>& hits) {
  // Hits keep the order they were found in, so a wrong order fails too. No hits give "", which is
  // what the rows without a mark expect.
  std::string out;
  for (const auto& h : hits) {
    if (!out.empty()) out += ' ';
    out += std::string(kind_name(h.kind)) + "[" + std::to_string(h.start) + "," + std::to_string(h.end) + ")";
    if (h.product) out += ":" + *h.product;
  }
  return out;
}

struct Case {
  std::string text;
  std::string expected;
};

TEST(Wordmarks, FindsEachMarkWithItsBoundaries) {
  // A product joins its mark across any run of blanks or tabs but not across a line feed, and is
  // reported in capitals however it was spelled. If the product word runs on, as in "Kestrins",
  // the mark alone is still found. A full stop ends a mark unless a letter follows directly:
  // "VESK." is a hit, "vesk.x" is not.
  const std::vector<Case> cases = {
      {"vesk", "Vesk[0,4)"},
      {"Vesk", "Vesk[0,4)"},
      {"VESK", "Vesk[0,4)"},
      {"vEsK", "Vesk[0,4)"},
      {"VESK Kestrin", "VeskProduct[0,12):KESTRIN"},
      {"vesk corvane", "VeskProduct[0,12):CORVANE"},
      {"VESK\tKestrin", "VeskProduct[0,12):KESTRIN"},
      {"VESK  kEsTrIn", "VeskProduct[0,13):KESTRIN"},
      {"VESK Kestrins", "Vesk[0,4)"},
      {"VESK\nKestrin", "Vesk[0,4)"},
      {"ZIZIZirirav", ""},
      {"Pallwick", "Pallwick[0,8)"},
      {"pALL WICK", "Pallwick[0,9)"},
      {"Pall  wick", ""},
      {"DunmereOS", "DunmereOs[0,9)"},
      {"dunmereos", "DunmereOs[0,9)"},
      {"Dunmere OS", "Dunmere[0,7)"},
      {"@vesk", ""},
      {"x.vesk", ""},
      {"/vesk", ""},
      {"-vesk", ""},
      {"~vesk", ""},
      {":vesk", ""},
      {"\\vesk", ""},
      {"vesk-x", ""},
      {"vesk/x", ""},
      {"vesk_x", ""},
      {"vesk.x", ""},
      {"vesk@x", ""},
      {"(VESK)", "Vesk[1,5)"},
      {"VESK.", "Vesk[0,4)"},
      {"VESK,", "Vesk[0,4)"},
      {"VESK's", "Vesk[0,4)"},
      {"VESK. Next", "Vesk[0,4)"},
      {"\xF0\x9F\x98\x80 VESK", "Vesk[3,7)"},       // U+1F600 takes two units
      {"\xC3\xA9 VESK", "Vesk[2,6)"},               // U+00E9 takes one
      {"e\xCC\x81 Pallwick", "Pallwick[3,11)"},     // a combining mark is its own unit
      {"\xC3\xA9VESK", "Vesk[1,5)"},                // a letter outside ASCII is no boundary
      {"Dunmere uses VESK", "Dunmere[0,7) Vesk[13,17)"},
      {"pallwick, vesk corvane and dunmereOS", "Pallwick[0,8) VeskProduct[10,22):CORVANE DunmereOs[27,36)"},
      {"", ""},
      {"nothing here", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render(wordmarks::find(c.text)), c.expected) << "text: " << c.text;
  }
}

TEST(Wordmarks, CaseInsensitivePatternOfAWord) {
  // Only letters turn into classes. Other characters are copied without escaping, so the "." stays
  // a wildcard when the result is used as a pattern.
  EXPECT_EQ(wordmarks::ci("vesk"), "[vV][eE][sS][kK]");
  EXPECT_EQ(wordmarks::ci("Os 2."), "[oO][sS] 2.");
}

// Texts made of brand words in every spelling, boundary characters, emoji,
// combining marks and other scripts.
std::vector<std::string> corpus(std::size_t count) {
  // Each piece must be whole UTF-8, because the texts are sent as JSON and the JSON library throws
  // on ill-formed strings. Among them are surrogate-pair emoji, joined sequences and full-width
  // letters that resemble a mark but are other code points.
  const std::vector<std::string> pieces = {
      "vesk", "VESK", "Vesk Kestrin", "vEsK\tcorvane", "VESK  Kestrins", "pallwick", "Pall wick", "PALL  WICK",
      "DunmereOS", "dunmere os", "Dunmereos", "vesk.io", ".", "/", "@", "-", "_", "~", ":", "\\", " ", "\t",
      "\n", "'", "(", ")", ",", ".x", "a", "Z", "7", "\xC3\xA9", "e\xCC\x81", "\xF0\x9F\x98\x80",
      "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", "\xF0\x9F\x87\xAC\xF0\x9F\x87\xA7",
      "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", "\xE6\xBC\xA2\xE5\xAD\x97",
      "a\xCC\x88\xCC\xA3", "\xEF\xBC\xB6\xEF\xBC\xA5\xEF\xBC\xB3\xEF\xBC\xAB", "\xE2\x80\x94"};
  // The seed is fixed, so a failing text number can be found again. Standard libraries may map the
  // draws differently, which does no harm, since both sides get the same texts.
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(1, 14);
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < count; ++i) {
    std::string text;
    // The length is drawn once per text, giving 1 to 14 pieces.
    for (int n = length(rng); n > 0; --n) text += pieces[pick(rng)];
    texts.push_back(text);
  }
  return texts;
}

TEST(Wordmarks, Utf16OffsetsAgreeWithNodeRegularExpressions) {
  const auto texts = corpus(600);
  // All texts go to one Node process as a single JSON array, and the answers come back in the same
  // order, one list of hits per text.
  const std::string answer = kestrin_test::run_peer(
      {"node", kestrin_test::peer_path("wordmarks_oracle.js")}, nlohmann::json(texts).dump());
  ASSERT_FALSE(answer.empty()) << "node gave no answer";
  const auto expected = nlohmann::json::parse(answer);
  // The loop indexes the answers by text number, so a shorter answer must stop the test here.
  ASSERT_EQ(expected.size(), texts.size());

  std::size_t hits_seen = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    std::vector<std::string> want;
    for (const auto& h : expected[i]) {
      // Built in the same format as render(), with the product left out when it is null.
      std::string line = h["kind"].get<std::string>() + "[" + std::to_string(h["start"].get<int>()) + "," +
                         std::to_string(h["end"].get<int>()) + ")";
      if (!h["product"].is_null()) line += ":" + h["product"].get<std::string>();
      want.push_back(line);
    }
    std::string joined;
    for (const auto& w : want) joined += (joined.empty() ? "" : " ") + w;
    hits_seen += want.size();
    EXPECT_EQ(render(wordmarks::find(texts[i])), joined) << "text #" << i << ": " << texts[i];
    // Where the platform allows no machine code, the interpreter finds the same.
    vesk::kit::regex::set_machine_code_for_tests(false);
    // This is a non-fatal check, so a mismatch still reaches the next line, which turns machine
    // code on again for later tests.
    EXPECT_EQ(render(wordmarks::find(texts[i])), joined) << "interpreted, text #" << i << ": " << texts[i];
    vesk::kit::regex::set_machine_code_for_tests(true);
  }
  // For 600 texts, more than 300 hits are needed; otherwise two engines that both found nothing
  // would pass.
  EXPECT_GT(hits_seen, texts.size() / 2);  // the corpus does exercise the marks
}

TEST(Wordmarks, ExportCrossesTheBoundaryWithItsChecksum) {
  EXPECT_EQ(kestrin_ffi_vesk_client_kit_checksum_func_wordmark_hits(), 61698);
  auto status = kestrin_test::fresh_status();
  const auto hits = kestrin_test::decoded<std::vector<WordmarkHit>>(kestrin_ffi_vesk_client_kit_fn_func_wordmark_hits(
      kestrin_test::buffer_of(std::string("\xF0\x9F\x98\x80 VESK Kestrin")), &status));
  ASSERT_EQ(status.code, 0);
  // The emoji takes two units and the blank one, so the hit starts at 3 and ends at 3 + 12 = 15:
  // the offsets stay in UTF-16 units across the boundary.
  EXPECT_EQ(render(hits), "VeskProduct[3,15):KESTRIN");
}

}  // namespace
