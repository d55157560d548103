/*
 * Finds the brand words in a text and gives each hit's start and end in UTF-16 units. The find
 * function walks the text once per pattern, turns the byte offsets of the matches into UTF-16
 * positions through one shared table, and sorts the hits by start. The patterns are put together
 * from ci() and share the same two boundary checks, so a change to either check changes which hits
 * every pattern gives.
 */
#include "kit/text/wordmarks.h"

#include <algorithm>
#include <cstdint>

#include "kit/text/regex.h"

namespace vesk::kit::wordmarks {
namespace {

using regex::Fixed;

constexpr const char* kContext = "wordmark regex";
// No mark starts right after one of these characters, which keeps words inside paths, addresses
// and longer names out: "x/vesk" and "my-vesk" give no hit.
constexpr std::string_view LB = R"((?<![A-Za-z0-9_./@:~\\-]))";
// A dot after the word rules it out only when a word character follows: "vesk.com" gives no hit,
// "vesk." at the end of a sentence does.
constexpr std::string_view LA = R"((?![A-Za-z0-9_@/\\-]|\.[A-Za-z0-9_]))";

const Fixed VESK{kContext, maker_pattern};
// At most one blank may part the halves: "Pall Wick" and "pallwick" match, two blanks do not.
const Fixed PALLWICK{kContext, [] {
                       return std::string(LB) + "(" + ci("pall") + "[ ]?" + ci("wick") + ")" +
                              std::string(LA);
                     }};
const Fixed DUNMERE{kContext, [] {
                      return std::string(LB) + "(" + ci("dunmere") + ")(" + ci("os") + ")?" +
                             std::string(LA);
                    }};

// UTF-16 position of every byte position that starts a character, and of the end.
std::vector<std::uint32_t> utf16_positions(std::string_view text) {
  // One entry more than there are bytes, since a match may end at text.size().
  std::vector<std::uint32_t> at(text.size() + 1, 0);
  std::uint32_t units = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    at[i] = units;
    if ((byte & 0xC0) == 0x80) continue;  // continuation byte: never a match boundary
    // A four-byte character takes a surrogate pair, any other one unit. In "é vesk" the word
    // starts at byte 3 but at unit 2.
    units += byte >= 0xF0 && byte < 0xF8 ? 2 : 1;
  }
  at[text.size()] = units;
  return at;
}

// ASCII letters are enough here: the product words it is given were matched by classes of ASCII
// letters.
std::string upper(std::string_view word) {
  std::string out(word);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// One walk, whose match is handed to `on_match` in turn: a text full of marks keeps no list of them.
template <typename OnMatch>
void for_each_match(const regex::Pattern& pattern, std::string_view text, OnMatch on_match) {
  regex::Walk walk(pattern, text);
  regex::Match m;
  while (walk.next(m)) on_match(m);
}

}  // namespace

std::string ci(std::string_view word) {
  std::string out;
  for (const char c : word) {
    const bool lower = c >= 'a' && c <= 'z';
    const bool upper_case = c >= 'A' && c <= 'Z';
    if (!lower && !upper_case) {
      out += c;
      continue;
    }
    // Either case of a letter gives the same class: "os" and "OS" both become "[oO][sS]".
    const char l = lower ? c : static_cast<char>(c - 'A' + 'a');
    out += '[';
    out += l;
    out += static_cast<char>(l - 'a' + 'A');
    out += ']';
  }
  return out;
}

std::string maker_pattern() {
  // The product word is optional as a whole. In "Vesk Kestrins" it fails the check after the word,
  // so the match falls back to "Vesk" alone, with group 2 taking no part.
  return std::string(LB) + "(" + ci("vesk") + ")(?:[ \\t]+(" + ci("kestrin") + "|" + ci("corvane") + "))?" +
         std::string(LA);
}

std::vector<WordmarkHit> find(std::string_view text) {
  const auto at = utf16_positions(text);
  std::vector<WordmarkHit> hits;
  const auto hit = [&](const regex::Match& m, WordmarkKind kind, std::optional<std::string> product) {
    hits.push_back(WordmarkHit{at[m.start()], at[m.end()], kind, std::move(product)});
  };
  for_each_match(*VESK, text, [&](const regex::Match& m) {
    if (m.took_part(2)) {
      hit(m, WordmarkKind::VeskProduct, upper(m.group(2)));
    } else {
      hit(m, WordmarkKind::Vesk, std::nullopt);
    }
  });
  for_each_match(*PALLWICK, text, [&](const regex::Match& m) { hit(m, WordmarkKind::Pallwick, std::nullopt); });
  for_each_match(*DUNMERE, text, [&](const regex::Match& m) {
    hit(m, m.took_part(2) ? WordmarkKind::DunmereOs : WordmarkKind::Dunmere, std::nullopt);
  });
  // The three walks append pattern by pattern, so the hits are not yet in text order.
  std::stable_sort(hits.begin(), hits.end(),
                   [](const WordmarkHit& a, const WordmarkHit& b) { return a.start < b.start; });
  return hits;
}

}  // namespace vesk::kit::wordmarks

namespace vesk::kit {

std::vector<WordmarkHit> wordmark_hits(const std::string& text) { return wordmarks::find(text); }

}  // namespace vesk::kit
